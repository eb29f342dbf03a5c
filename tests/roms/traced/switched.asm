; switched.ws: 992 KiB, 32 KiB short of 1 MiB, so padded at its start. The
; code switches window 0 (port C2) and calls 2000:0100 four times, reaching
; four different places: at power-on window 0 shows bank 15 (also seen at
; F000:0100); banks 1 and 2 are shown by no address at power-on (the linear
; window shows banks 4 to 15); bank 0 begins with the 32 KiB of padding, so
; with C2 = 0 the call leads out of the ROM. Each place needs a name of its
; own, and the label file the trace saves must read back to the same places.
cpu 186
bits 16

section bank1 start=0x08000 vstart=0            ; 2000:0000 with C2 = 1
    times 0x100 db 0xFF
b1_entry:                                       ; 2000:0100
    mov bx, 1
    retf

section bank2 start=0x18000 vstart=0            ; 2000:0000 with C2 = 2
    times 0x100 db 0xFF
b2_entry:                                       ; 2000:0100
    mov bx, 2
    retf

section bank15 start=0xE8000 vstart=0           ; F000:0000, and window 0 at power-on
    times 0x100 db 0xFF
b15_entry:                                      ; 2000:0100 and F000:0100
    mov bx, 15
    retf
    times 0x200-($-$$) db 0xFF
start:                                          ; F000:0200
    cli
    call 0x2000:b15_entry
    mov al, 1
    out 0xC2, al                                ; window 0: bank 1
    call 0x2000:b1_entry
    mov al, 2
    out 0xC2, al                                ; window 0: bank 2
    call 0x2000:b2_entry
    xor al, al
    out 0xC2, al                                ; window 0: bank 0, the padding at 2000:0100
    call 0x2000:0x0100                          ; the padding: path ends
    sti
.wait:
    hlt
    jmp .wait

section footer start=0xF7FF0 vstart=0xFFF0      ; F000:FFF0
    db 0xEA
    dw start, 0xF000
    db 0, 0, 0, 0, 0, 0x0A, 0, 0, 0
    dw 0
