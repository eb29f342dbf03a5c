; edges.ws: 128 KiB, both banks seen through the linear window at power-on:
; segment E000 shows file 0x00000, F000 file 0x10000; E400 and E800 are not
; 64 KiB aligned, so their offsets wrap at FFFF to another part of the file.
; Paths that run from offset FFFF on to 0000 of their segment, a near jump
; that wraps below 0000, an instruction cut by the end of its segment (the
; CPU would take its last byte from offset 0000: suspect), a jump into the
; middle of an instruction, hlt in a wait loop, a call into SRAM. The gaps
; between the sections are zeros.
cpu 186
bits 16

section e4bottom start=0x04000 vstart=0         ; E400:0000
    db 0x12, 0xC3                               ; what the cut instruction would go on with

section e8bottom start=0x08000 vstart=0         ; E800:0000, reached from E800:FFFF
    mov ax, 1                                   ; a path goes on here from offset FFFF
    jmp near 0xFFF8                             ; to E800:FFF8: the offset wraps below 0000

section main start=0x10000 vstart=0             ; F000:0000
start:
    cli
    call 0xE800:wrap_entry
    call 0xE400:cut
    call 0x1000:0x0000                          ; SRAM: named, not followed (path ends)
    xor ax, ax
    jz $+3                                      ; into the middle of the next instruction
    mov ax, 0x03EB                              ; from its second byte: jmp short after_inside
    ret
    db 0xFF, 0xFF
after_inside:
    sti
wait_frame:
    hlt                                         ; the path goes on when an interrupt wakes the CPU
    call frame
    jmp wait_frame
frame:
    mov al, [cs:counter]
    inc al
    mov [cs:counter], al
    ret
counter: db 0

section e4top start=0x13FFE vstart=0xFFFE       ; E400:FFFE
cut:
    db 0xB8, 0x34                               ; suspect: mov ax, imm16 cut by the end of the segment

section e8top start=0x17FF0 vstart=0xFFF0       ; E800:FFF0
    db "wrap", 0
    times 8-($-$$) db 0xFF
back:
    retf                                        ; E800:FFF8
    db 0xFF, 0xFF, 0xFF
wrap_entry:                                     ; E800:FFFC
    nop
    cld
    sti
    cli                                         ; the last byte of the segment: on at E800:0000

section footer start=0x1FFF0 vstart=0xFFF0      ; F000:FFF0
    db 0xEA
    dw start, 0xF000
    db 0, 0, 0, 0, 0, 0, 0, 0, 0
    dw 0
