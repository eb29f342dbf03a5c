; tables.ws: 64 KiB at F000:0000. Indirect jumps and calls through pointer
; tables that no label file declares: the trace finds each table from the
; instructions before the transfer, bounds it by a cmp/ja (or jae) on the
; index or an and mask, lists it as ptr16/ptr32 data and follows every
; entry. Where the bound allows more entries than the table has, or there is
; no bound, the table ends at the first entry that is no code address or
; that runs into a label; a notcode entry in tables.labels stops an entry
; that points at data which would run as code.
cpu 186
bits 16

section main start=0 vstart=0
start:
    cli
    xor ax, ax
    mov ss, ax
    mov sp, 0x2000
    mov bx, [0x0080]
    call jump_by_cmp
    mov al, [0x0082]
    call call_by_mask
    mov al, [0x0083]
    call jump_through_register
    call far_by_mask
    call [cs:fixed_word]
    mov bx, [0x0084]
    call bound_past_the_table
    mov bl, [0x0088]
    call unbounded_into_code
    mov bl, [0x0089]
    call unbounded_into_data
    mov al, [0x008A]
    call lodsw_dispatch
.forever:
    hlt
    jmp .forever

; cmp / ja, then the index scaled to words
jump_by_cmp:
    cmp bx, 3
    ja .default
    shl bx, 1
    jmp [cs:bx+jump_table]
.default:
    ret
jump_table: dw case0, case1, case2, case3
    db "after the jump table", 0
case0:
    mov ax, 0
    ret
case1:
    mov ax, 1
    ret
case2:
    mov ax, 2
    ret
case3:
    mov ax, 3
    ret

; an and mask on the byte, the high byte cleared, a byte index moved to bx
call_by_mask:
    and al, 3
    xor ah, ah
    mov bx, ax
    add bx, bx
    call [cs:bx+call_table]
    ret
call_table: dw handler0, handler1, handler2, handler3
    dw 0x1234                                   ; data right after the table
handler0:
    inc ax
    ret
handler1:
    dec ax
    ret
handler2:
    neg ax
    ret
handler3:
    not ax
    ret

; cmp / jae on the byte, the pointer loaded into a register, then jumped to
jump_through_register:
    cmp al, 3
    jae .out
    cbw
    shl ax, 1
    mov si, ax
    mov ax, [cs:si+register_table]
    jmp ax
.out:
    ret
register_table: dw reg0, reg1, reg2
reg0:
    mov cx, 10
    ret
reg1:
    mov cx, 11
    ret
reg2:
    mov cx, 12
    ret

; far pointers: the mask after the scaling
far_by_mask:
    mov bx, [0x0086]
    shl bx, 2
    and bx, 4
    call far [cs:bx+far_table]
    ret
far_table: dw far0, 0xF000, far1, 0xF000
far0:
    retf
far1:
    mov dx, 1
    retf

; a fixed word read through cs: a table of one entry
fixed_word: dw through_fixed
through_fixed:
    mov ax, 0x55
    ret

; the bound allows 6 entries, the table has 3: then text
bound_past_the_table:
    cmp bx, 5
    ja .no
    shl bx, 1
    jmp [cs:bx+short_table]
.no:
    ret
short_table: dw short0, short1, short2
    db 0xFF, 0xFF, "text", 0
short0:
    ret
short1:
    ret
short2:
    ret

; no bound: the index scaled to words; the table runs into its first entry
unbounded_into_code:
    xor bh, bh
    shl bx, 1
    jmp [cs:bx+code_table]
code_table: dw next0, next1, looks_like_code
next0:
    mov ax, 0x10
    ret
next1:
    mov ax, 0x11
    ret

; no bound: the table runs into text, which is no code address
unbounded_into_data:
    xor bh, bh
    add bx, bx
    call [cs:bx+data_table]
    ret
data_table: dw far_from_data0, far_from_data1
    db "text", 0
far_from_data0:
    ret
far_from_data1:
    ret

; a command byte dispatched through cs lodsw / push ax / ret (no bound)
lodsw_dispatch:
    sub al, 0x80
    xor ah, ah
    push si
    mov si, command_table
    add si, ax
    add si, ax
    cs lodsw
    pop si
    push ax
    ret
command_table: dw command0, command1
command0:
    mov dx, 0
    ret
command1:
    mov dx, 1
    ret

    times 0x0400-($-$$) db 0xFF
looks_like_code:                                ; data: notcode in tables.labels
    db 0x40, 0x48, 0xC3, 0x00

    times 0xFFF0-($-$$) db 0xFF
footer:
    db 0xEA
    dw start, 0xF000
    db 0, 0, 0, 0, 0, 0, 0, 0, 0
    dw 0
