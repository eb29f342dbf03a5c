; banks.ws: 512 KiB, eight 64 KiB banks. The code switches ROM windows 0
; (port C2, 2000:0000) and 1 (port C3, 3000:0000) to other banks with
; constants written right before far calls and jumps into them (loaded
; into al or ax, or copied there from another register); the trace
; follows each into the bank the ports select. At power-on both windows show
; bank 7, whose first 0x400 bytes are data: a trace that ignored the
; switches would list that data as code.
cpu 186
bits 16

section bank2 start=0x20000 vstart=0            ; 2000:0000 with C2 = 2
b2_entry:
    mov bx, 2
    call .twice
    retf
.twice:
    shl bx, 1
    ret

section bank3 start=0x30000 vstart=0            ; 2000:0000 with C2 = 3
    db "bank 3", 0
    times 0x10-($-$$) db 0xFF
b3_entry:                                       ; 2000:0010
    mov cx, 3
.again:
    loop .again
    retf

section bank4 start=0x40000 vstart=0            ; 3000:0000 with C3 = 4
    times 0x20 db 0xFF
b4_entry:                                       ; 3000:0020
    xor ax, ax
    retf

section bank5 start=0x50000 vstart=0            ; 3000:0000 with C3 = 5
    times 0x30 db 0xFF
b5_entry:                                       ; 3000:0030
    mov si, 5
    jmp 0xF000:back_from_b5

section bank6 start=0x60000 vstart=0            ; 2000:0000 with C2 = 6
    times 0x40 db 0xFF
b6_entry:                                       ; 2000:0040
    mov di, 6
    retf

section bank7 start=0x70000 vstart=0            ; F000:0000, and both windows at power-on
    db "bank 7: data where the windows point at power-on", 0
    times 0x400-($-$$) db 0x00
start:                                          ; F000:0400
    cli
    mov al, 2
    out 0xC2, al                                ; window 0: bank 2
    call 0x2000:b2_entry
    mov ax, 0x0403
    out 0xC2, ax                                ; window 0: bank 3, window 1: bank 4
    call 0x2000:b3_entry
    call 0x3000:b4_entry
    mov dx, 0xC3
    mov al, 5
    out dx, al                                  ; window 1: bank 5
    jmp 0x3000:b5_entry
back_from_b5:
    mov bl, 6
    mov al, bl                                  ; a copy: the value tracker knows it
    out 0xC2, al                                ; window 0: bank 6
    call 0x2000:b6_entry
    sti
.wait:
    hlt
    jmp .wait

section footer start=0x7FFF0 vstart=0xFFF0      ; F000:FFF0
    db 0xEA
    dw start, 0xF000
    db 0, 0, 0, 0, 0, 2, 0, 0, 0
    dw 0
