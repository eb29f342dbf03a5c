; dstables.ws: 64 KiB at F000:0000. Pointer tables read through ds: the code
; runs in F000, its tables lie at F000:8000, which ds = F800 reads from
; F800:0000 (every load of ds in the program gives it that value); they are
; listed as F000 addresses, where their near entries point. Where the path knows ds (loaded on the same straight line), the
; table is read there; in a routine that does not know ds, through the one
; value the program loads into ds. Bounds: an and mask, cmp / jb and cmp /
; jbe branching to the dispatch, and a compare of the register the index is copied from
; before it is scaled. After each bounded table comes a word that points at
; bytes that would run as code (inc ax, dec ax, ret): the bound keeps it
; out of the table. A table read through es = 0 (RAM) is not the ROM's.
cpu 186
bits 16

section main start=0 vstart=0                   ; F000:0000
reset:
    cli
    xor ax, ax
    mov ss, ax
    mov es, ax
    mov sp, 0x2000
    mov ax, 0xF800
    mov ds, ax
    mov bx, [es:0x0080]
    and bx, 1
    shl bx, 1
    mov bx, [bx+and_table]                      ; ds known on the path
    jmp bx
next:
    mov bx, [es:0x0088]
    call by_jb
    mov al, [es:0x0082]
    call by_jbe
    mov ax, [es:0x0084]
    call copied_before_scaled
    call [fixed_word]
    call from_ram
.wait:
    hlt
    jmp .wait

and0:
    mov cx, 0
    jmp next
and1:
    mov cx, 1
    jmp next

; ds unknown here: the one value the program loads into ds
by_jb:
    cmp bx, 3
    jb .dispatch
    ret
.dispatch:
    shl bx, 1
    mov bx, [bx+jb_table]
    jmp bx
jb0:
    mov cx, 0
    ret
jb1:
    mov cx, 1
    ret
jb2:
    mov cx, 2
    ret

by_jbe:
    cmp al, 1
    jbe .dispatch
    ret
.dispatch:
    xor ah, ah
    mov si, ax
    add si, si
    call [si+jbe_table]
    ret
jbe0:
    inc dx
    ret
jbe1:
    dec dx
    ret

; the index copied to bx, the copy's source compared
copied_before_scaled:
    mov bx, ax
    cmp ax, 2
    ja .out
    shl bx, 1
    jmp [bx+copied_table]
.out:
    ret
copied0:
    mov dx, 0
    ret
copied1:
    mov dx, 1
    ret
copied2:
    mov dx, 2
    ret

through_fixed:
    mov di, 1
    ret

; es = 0: the table would be in RAM, not the ROM
from_ram:
    xor bx, bx
    mov es, bx
    mov bx, [es:0x0086]
    cmp bx, 1
    ja .out
    shl bx, 1
    jmp [es:bx+0x0100]                          ; path ends: a table in RAM
.out:
    ret

looks_like_code:                                ; data: the bounds keep it out of the tables
    db 0x40, 0x48, 0xC3, 0x00
    times 0x8000-($-$$) db 0xFF

section tables start=0x8000 vstart=0            ; F800:0000 = F000:8000
and_table: dw and0, and1
    dw looks_like_code
jb_table: dw jb0, jb1, jb2
    dw looks_like_code
jbe_table: dw jbe0, jbe1
    dw looks_like_code
copied_table: dw copied0, copied1, copied2
    dw looks_like_code
fixed_word: dw through_fixed
    times 0x7FF0-($-$$) db 0xFF

section footer start=0xFFF0 vstart=0xFFF0       ; F000:FFF0
    db 0xEA
    dw reset, 0xF000
    db 0, 0, 0, 0, 0, 0, 0, 0, 0
    dw 0
