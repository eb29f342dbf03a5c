; far.ws: 256 KiB, four 64 KiB banks, all seen through the linear window at
; power-on (C0 = FF): segment 4000/8000/C000 show bank 0, 5000/9000/D000
; bank 1, E000 bank 2, F000 bank 3. Code and data between routines, near and
; far calls across the banks (one through a segment that is not 64 KiB
; aligned), a near jump table (ptr16) and a far one (ptr32), a call into RAM.
; Built with nasm -f bin; the test compares the traced listing with this
; file's nasm listing: a label on a code line is a branch target.
cpu 186
bits 16

section bank0 start=0x00000 vstart=0            ; C000:0000
    db "bank 0 starts with data", 0
    times 0x100-($-$$) db 0xFF
c_entry:                                        ; called from bank 3 as C000:0100
    push bp
    mov bp, sp
    mov ax, [bp+6]
    test ax, ax
    jz .zero
    call c_helper
.zero:
    pop bp
    retf 2
c_table: dw 0x1111, 0x2222, 0x3333              ; data between routines
c_helper:
    add ax, [cs:c_table+2]
    ret
c_via_table:                                    ; only reached through far_table
    mov bx, 1
    retf
    times 0x1000-($-$$) db 0x00

section bank1 start=0x10000 vstart=0            ; D000:0000
d_entry:
    mov cx, 4
.again:
    loop .again
    jmp 0xD000:d_second                         ; far jump within the bank
d_message: db "far away", 0
d_second:
    call 0xE000:e_entry                         ; and on to bank 2
    retf
    times 0x8000-($-$$) db 0xFF

section bank1b start=0x18000 vstart=0           ; D800:0000 = D000:8000
d8_entry:
    mov si, d8_text
    cld
.next:
    lodsb
    or al, al
    jnz .next
    retf
d8_text: db "not aligned", 0
    times 0x8000-($-$$) db 0xFF

section bank2 start=0x20000 vstart=0            ; E000:0000
    dw 0xBEEF, 0xDEAD                           ; data in front of code
e_entry:
    mov ax, 0x1234
    cmp ax, 0x1000
    ja .big
    xor ax, ax
.big:
    retf
e_handler0:
    inc ax
    ret
e_handler1:
    dec ax
    ret
e_handler2:
    neg ax
    ret
e_table: dw e_handler0, e_handler1, e_handler2  ; ptr16 in the label file
e_dispatch:                                     ; reached through far_table
    and bx, 3
    shl bx, 1
    call [cs:e_table+bx]
    retf
    times 0x10000-($-$$) db 0xFF

section bank3 start=0x30000 vstart=0            ; F000:0000
start:
    cli
    xor ax, ax
    mov ss, ax
    mov sp, 0x2000
    push word 7
    call 0xC000:c_entry
    call 0xD000:d_entry
    call 0xD800:d8_entry
    call near_sub
    call last_sub
    mov bx, 1
    call far [cs:far_table+bx]
    call 0x0000:0x0400                          ; RAM: named, not followed (path ends)
.forever:
    hlt
    jmp .forever
near_sub:
    mov cx, 3
.loop:
    dec cx
    jnz .loop
    ret
far_table:                                      ; ptr32 in the label file
    dw c_via_table, 0xC000
    dw e_dispatch, 0xE000
greeting: db "hello, world", 0
    align 16, db 0xFF
    times 0xFFEC-($-$$) db 0xFF
last_sub:                                       ; the last code before the footer
    mov ax, 1
    ret
footer:
    db 0xEA
    dw start, 0xF000
    db 0, 0, 0, 0, 0, 1, 0, 0, 0
    dw 0                                        ; checksum (not checked by the trace)
