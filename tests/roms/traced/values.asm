; values.ws: 128 KiB; segment E000 shows file 0x00000, F000 file 0x10000.
; Code whose only way in is a value the path holds: interrupt handlers stored
; into the vector table (two immediate stores, stosw, a helper that stores
; the offset and segment handed to it in registers), a routine address
; pushed and taken by ret, a pushed cs and offset taken by retf, a routine
; pushed as an argument that the called routine calls through [bp+4]. Each
; is a guess: the ones that lead to data (a vector set to a data word, a
; pushed constant that is a string) are not listed.
cpu 186
bits 16

section main start=0x10000 vstart=0             ; F000:0000
reset:
    cli
    mov al, 0x08
    out 0xb0, al                                ; hardware vectors from 0x08
    xor ax, ax
    mov es, ax
    mov word [es:(0x08+6)*4], vblank            ; two immediate stores
    mov word [es:(0x08+6)*4+2], 0xF000
    mov di, (0x08+1)*4                          ; stosw: offset, then cs
    mov ax, key
    stosw
    mov ax, cs
    stosw
    mov dx, line                                ; handed in registers to a helper
    mov cx, cs
    mov bx, (0x08+4)*4
    call set_vector
    mov word [es:0x20*4], not_code              ; a vector set to data: no handler
    mov word [es:0x20*4+2], 0xF000
    mov ax, after_ret                           ; pushed, taken by ret
    push ax
    ret
after_ret:
    push cs                                     ; pushed cs and offset, taken by retf
    push word after_retf
    retf
after_retf:
    push word menu_item                         ; an argument called through [bp+4]
    call menu_run
    add sp, 2
    push word greeting                          ; a pushed constant that is not code
    call print
    add sp, 2
    push word not_code                          ; pushed and taken by ret: a string
    ret
set_vector:
    mov [es:bx], dx
    mov [es:bx+2], cx
    ret
menu_run:
    push bp
    mov bp, sp
    call [bp+4]
    pop bp
    ret
print:
    push bp
    mov bp, sp
    mov si, [bp+4]
    pop bp
    ret
vblank:
    push ax
    mov al, 0x40
    out 0xb6, al
    pop ax
    iret
key:
    inc byte [cs:counter]
    iret
line:
    iret
menu_item:
    mov ax, 1
    ret
counter: db 0
greeting: db "hello", 0
not_code: db 0x0F, 0x0F, "cdefg", 0xFF, 0xFF, 0xFF, 0xFF
    times 0xFFF0-($-$$) db 0xFF

section footer start=0x1FFF0 vstart=0xFFF0      ; F000:FFF0
    db 0xEA
    dw reset, 0xF000
    db 0, 0, 0, 0, 0, 0, 0, 0, 0
    dw 0
