; ends.ws: 64 KiB at F000:0000. Where paths end for want of a target, the
; listing says why ("path ends: jmp ax, target unknown"): an indirect jump
; or call through a register or memory the trace knows nothing of, a table
; whose every entry is data, a register holding the address of data, a jump
; or call to a place outside the ROM. Paths that end at a return, at a jump
; to known code, at the wait after hlt, or at an indirect transfer whose
; target the trace found (a register holding a code address, a table a
; label file declares, a table with a bound) say nothing. A table read
; through ds where ds may be RAM or ROM is not found.
cpu 186
bits 16

section main start=0 vstart=0
start:
    cli
    xor ax, ax
    mov ss, ax
    mov ds, ax
    mov sp, 0x2000
    mov ax, [0x0080]
    call through_ax
    call through_memory
    call through_far_pointer
    call known_register
    call data_register
    mov bx, [0x0086]
    call declared_table
    mov bx, [0x0088]
    call bounded_table
    mov bx, [0x008A]
    call table_of_data
    mov bx, [0x008C]
    call ram_dispatch
    call with_ds_cs
    call 0x0000:0x0400                          ; path ends: RAM, not followed
.wait:
    hlt
    jmp .wait

through_ax:                                     ; ax read from RAM
    jmp ax                                      ; path ends

through_memory:
    mov bx, [0x0082]
    call [bx]                                   ; path ends
    ret

through_far_pointer:
    les di, [0x0084]
    jmp far [es:di]                             ; path ends

known_register:
    mov ax, .there
    jmp ax                                      ; its target proves itself
.there:
    ret

data_register:
    mov ax, text
    call ax                                     ; path ends: text is no code
    ret

declared_table:                                 ; ends.labels declares the table
    jmp [cs:bx+user_table]

bounded_table:
    cmp bx, 1
    ja .out
    shl bx, 1
    jmp [cs:bx+found_table]
.out:
    jmp 0x0000:0x0500                           ; path ends: RAM again

table_of_data:
    cmp bx, 1
    ja .out
    shl bx, 1
    jmp [cs:bx+data_table]                      ; path ends: no entry is code
.out:
    ret

; ds is 0 here, F000 in with_ds_cs: the program loads it with two values, so
; a table read through ds where the path does not know it is not read from
; the ROM (F000:0100 holds a word that points at bytes that would run)
ram_dispatch:
    and bx, 2
    mov bx, [bx+0x0100]
    jmp bx                                      ; path ends: ds unknown

with_ds_cs:
    push ds
    push cs
    pop ds
    mov ax, [0x0200]
    pop ds
    ret

found_table: dw found0, found1
found0:
    ret
found1:
    ret

data_table: dw text, text
text: db 0x0F, 0x0F, "abc", 0xFF, 0xFF, 0xFF, 0xFF

    times 0x0100-($-$$) db 0xFF
    dw looks_like_code, looks_like_code
looks_like_code:
    db 0x40, 0x48, 0xC3, 0x00
    times 0x0200-($-$$) db 0xFF
user_table: dw user0, user1
user0:
    ret
user1:
    ret

    times 0xFFF0-($-$$) db 0xFF
footer:
    db 0xEA
    dw start, 0xF000
    db 0, 0, 0, 0, 0, 0, 0, 0, 0
    dw 0
