; game.ws: 128 KiB, shaped like a game: start-up code that installs its
; VBlank handler in the vector table, a main loop that waits with hlt, a
; state machine through a jump table, a title text copied into RAM, a
; counter in ROM read through cs, a return address pushed before a jump.
; Every address the code uses is one of the labels below; the numbers that
; are no addresses (counts, ports, a constant equal to an address) stay
; numbers in the traced source. Built with nasm -f bin.
cpu 186
bits 16

section bank0 start=0x00000 vstart=0            ; E000:0000 (bank 0 of the linear window)
    times 0x10000 db 0xFF

section bank1 start=0x10000 vstart=0            ; F000:0000
start:
    cli
    cld
    xor ax, ax
    mov ss, ax
    mov sp, 0x2000
    mov es, ax                                  ; es: RAM
    push cs
    pop ds                                      ; ds: the ROM segment, always
    mov word [es:0x0098], irq_vblank            ; vector 0x26 = 0x20 + 6 (VBlank)
    mov word [es:0x009A], cs
    mov al, 0x20
    out 0xB0, al
    mov al, 0x40
    out 0xB2, al
    mov si, title                               ; the title into RAM
    mov di, 0x0100                              ; a RAM address the source names
    mov cx, title_end - title
    rep movsb
    mov cx, 0x0100                              ; a count equal to an address: a number
    mov word [es:0x0200], 0                     ; the state
    sti
main_loop:
    hlt
    jmp .awake
.awake:
    call frame
    push word main_loop                         ; a pushed return address
    ret
frame:
    mov bx, [es:0x0200]
    and bx, 3
    shl bx, 1
    call [cs:bx+state_table]
    mov ax, [cs:frames]
    out 0x10, ax                                ; scroll by the constant read through cs
    mov al, [title+1]
    out 0x01, al
    ret

irq_vblank:
    push ax
    inc word [es:0x0202]                        ; frame count in RAM
    mov al, 0x40
    out 0xB6, al
    pop ax
    iret

state_title:
    in al, 0xB5
    mov al, 0x40
    out 0xB5, al
    in al, 0xB5
    test al, 0x02                               ; start
    jz .stay
    mov word [es:0x0200], 1
.stay:
    ret
state_play:
    mov si, message
    lodsb
    out 0x02, al
    inc word [es:0x0200]
    ret
state_over:
    mov word [es:0x0200], 0
    ret

state_table: dw state_title, state_play, state_over, state_over
frames: dw 0x1234
title: db "GAME TITLE", 0
title_end:
message: db "PLAY", 0
    times 0xFFF0-($-$$) db 0xFF

    db 0xEA                                     ; footer: jmp far F000:start
    dw start, 0xF000
    db 0, 0, 0, 0, 0, 0, 0, 0, 0
    dw 0
