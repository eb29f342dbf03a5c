; v30mz.ws: 64 KiB at F000:0000. Undefined encodings on the path (FF /7,
; written as bytes): the V30MZ runs them as it runs any other instruction and
; goes on, so in its mode the rest of the path is a guess that must prove
; itself; an x86 has no such instruction and the path ends there, suspect.
; Lines marked v30mz-only are code in the V30MZ's mode and data in the x86's;
; x86-suspect marks where a path is suspect in the x86's mode only. A second
; undefined encoding within a few instructions of the first is a sign of
; data in both modes: that rest is dropped whole.
cpu 186
bits 16

section main start=0 vstart=0
start:
    cli
    call close_together
    call spaced
    mov ax, 1
    db 0xFF, 0xFF                               ; code, x86-suspect
    mov bx, 2                                   ; v30mz-only
    call routine                                ; v30mz-only
.wait:
    hlt                                         ; v30mz-only
    jmp .wait                                   ; v30mz-only

routine:
    inc bx                                      ; v30mz-only
    ret                                         ; v30mz-only

; two undefined encodings close together: data in both modes
close_together:
    db 0xFF, 0xFF                               ; code; suspect
    db 0x40, 0xFF, 0xFF, 0xC3

; the second undefined encoding four instructions after the first
spaced:
    db 0xFF, 0xFF                               ; code, x86-suspect
    mov ax, 1                                   ; v30mz-only
    mov bx, 2                                   ; v30mz-only
    mov cx, 3                                   ; v30mz-only
    mov dx, 4                                   ; v30mz-only
    db 0xFF, 0xFF                               ; code, v30mz-only
    ret                                         ; v30mz-only

    times 0xFFF0-($-$$) db 0xFF
footer:
    db 0xEA
    dw start, 0xF000
    db 0, 0, 0, 0, 0, 0, 0, 0, 0
    dw 0
