; start.ws: 128 KiB; segment E000 shows file 0x00000, F000 file 0x10000.
; A loader enters the image at its first byte: a far jump there, into the
; ROM, is an entry point (a guess that proves itself). The far jump stored at
; offset 0x10 is never made: it leads into the middle of an instruction of
; the boot code, out of step, so neither it nor its target is listed. After
; hlt the CPU runs whatever follows: the frame's work, and no more where
; the bytes after the hlt are filler or an encoding no program runs. A sure
; path that falls into erased bytes ends there, suspect.
cpu 186
bits 16

section head start=0x00000 vstart=0             ; E000:0000
    jmp 0xF000:boot                             ; the loader's entry
    times 0x10-($-$$) db 0xFF
    db 0xEA                                     ; jmp far F000:boot+1: out of step
    dw boot+1, 0xF000
    times 0x20-($-$$) db 0xFF
    db 0xEA                                     ; a far jump past the start: not an entry
    dw boot, 0xF000
    times 0x1000-($-$$) db 0xFF

section main start=0x10000 vstart=0             ; F000:0000
boot:
    mov ax, 0x1234
    mov bx, ax
.frame:
    hlt                                         ; the frame's work follows the hlt
    mov al, 0x20
    out 0xb6, al
    call work
    jmp .frame
work:
    inc bx
    ret
reset:
    cli
    call idle
    call falls
    hlt
    db 0xFF, 0xFF                               ; after hlt: an encoding no program runs
    db "text after a hlt", 0
idle:
    hlt
    times 16 db 0xFF                            ; after hlt: erased filler
falls:
    inc ax
    times 8 db 0x00                             ; suspect: a sure path runs into erased bytes
    times 0xFFF0-($-$$) db 0xFF

section footer start=0x1FFF0 vstart=0xFFF0      ; F000:FFF0
    db 0xEA
    dw reset, 0xF000
    db 0, 0, 0, 0, 0, 0, 0, 0, 0
    dw 0
