; ramcopy.ws: 64 KiB at F000:0000. Code copied to RAM with rep movsw or rep
; movsb (ds:si in the ROM, es:di in RAM, cx known) and entered there with a
; far call or jump: its bytes are listed as code at the RAM address they run
; at (a label saying both addresses), a guess that must prove itself. What
; goes wrong without care: a copy of data that a jump then enters (not
; code: not listed), a jump into RAM past the copied bytes or into RAM no
; copy known to the trace filled (si read from RAM) say where the path ends.
cpu 186
bits 16

section main start=0 vstart=0                   ; F000:0000
start:
    cli
    xor ax, ax
    mov ss, ax
    mov sp, 0x2000
    mov es, ax
    push cs
    pop ds
    cld
    mov si, 0x0100                              ; routine, in the ROM
    mov di, 0x0400
    mov cx, (routine_end - routine + 1) / 2
    rep movsw
    call 0x0000:0x0400                          ; into the copy
    mov si, 0x0120                              ; second, in the ROM
    mov di, 0x0600
    mov cx, second_end - second
    rep movsb
    call 0x0000:0x0600 + (second_entry - second)  ; into the copy, past its data
    call 0x0000:0x0600 + (second_end - second)  ; path ends: past the copy
    mov si, 0x0100
    add si, text - 0x0100                       ; the text, in the ROM
    mov di, 0x0800
    mov cx, text_end - text
    rep movsb
    call 0x0000:0x0800                          ; path ends: a copy of data
    mov si, [es:0x0080]
    mov di, 0x0A00
    mov cx, 16
    rep movsb
    call 0x0000:0x0A00                          ; path ends: source unknown
.wait:
    hlt
    jmp .wait
back:
    ret

    times 0x0100-($-$$) db 0xFF
section routine start=0x0100 vstart=0x0400      ; runs at 0000:0400
routine:
    mov ax, 1
    call .inner
    retf
.inner:
    inc ax
    ret
routine_end:

section second start=0x0120 vstart=0x0600       ; runs at 0000:0600
second:
    db "copy", 0
second_entry:
    mov bx, 2
    jz .done
    dec bx
.done:
    call 0xF000:back
    retf
second_end:

section rest start=0x0140 vstart=0x0140
text:
    db 0x0F, 0x0F, "text", 0xFF, 0xFF, 0xFF, 0xFF
text_end:
    times 0xFFF0-0x0140-($-$$) db 0xFF

section footer start=0xFFF0 vstart=0xFFF0       ; F000:FFF0
    db 0xEA
    dw start, 0xF000
    db 0, 0, 0, 0, 0, 0, 0, 0, 0
    dw 0
