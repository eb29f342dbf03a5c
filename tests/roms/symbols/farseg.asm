; farseg.ws: 64 KiB, code and data addressed by paragraph segments, as
; compiled C addresses them: the footer jumps to F010:0000, the data is read
; through ds = F023, a routine is called as F030:0004. Each of these segments
; is the paragraph of a label, and an edit in front of it must move both
; halves of the pointer. The ways to go wrong: a number equal to a paragraph
; that is a count (a number), a segment loaded into es that nothing reads
; through, and one shifted left by 4 into a linear address (both kept as
; numbers that may be segments). A handler passed to a far routine as a far
; pointer in dx:cx, which the routine stores as offset and segment, keeps
; both numbers as ones that may be an address; passed to one that writes cx
; before its store, they stay numbers. Built with nasm -f bin.
cpu 186
bits 16

section rom start=0 vstart=0                    ; F000:0000
    times 0xf2 db 0xff
handler:                                        ; F00F:0002
    iret
    times 0x100-($-$$) db 0xff
entry:                                          ; F010:0000, the footer's reset jump
    cli
    cld
    xor ax, ax
    mov ss, ax
    mov sp, 0x2000
    mov es, ax                                  ; es: RAM
    mov ax, 0xf023                              ; the table's segment, read through ds
    mov ds, ax
    mov al, [table - 0x230 + 2]                 ; F023:0002
    mov [es:0x0200], al
    call 0xf030:routine - 0x300                 ; F030:0004
    mov ax, 0xf001                              ; a paragraph's linear address: may be a segment
    mov dx, ax
    shl dx, 4
    mov [es:0x0206], dx
    mov ax, 0xf002                              ; into es, not read through: may be a segment
    mov es, ax
    xor ax, ax
    mov es, ax
    mov cx, 0xf050                              ; a count equal to a paragraph: a number
    mov [es:0x0204], cx
    mov al, 0x0f
    out 0x80, al
    mov dx, handler - 0xf0                      ; F00F:0002, a handler installed as a far pointer:
    mov cx, 0xf00f                              ; both halves may be an address
    mov al, 0x06
    call 0xf040:install - 0x400
    mov dx, 0x0004                              ; cx is written before the store: numbers
    mov cx, 0xf046
    call 0xf040:install_other - 0x400
.idle:
    hlt
    jmp short .idle

    times 0x230-($-$$) db 0xff
table:                                          ; F023:0000
    db 0x10, 0x20, 0x30, 0x40

    times 0x304-($-$$) db 0xff
routine:                                        ; F030:0004
    mov byte [es:0x0202], 0x55
    mov al, 0x22
    out 0x82, al
    retf

    times 0x400-($-$$) db 0xff
install:                                        ; F040:0000: dx:cx into the vector of al
    mov ah, al
    in al, 0xb0
    and al, 0xf8
    or al, ah
    xor ah, ah
    shl ax, 2
    mov bx, ax
    mov [es:bx], dx
    mov [es:bx+0x02], cx
    retf
install_other:
    mov cx, ax
    mov [es:bx], dx
    mov [es:bx+0x02], cx
    retf

    times 0xfff0-($-$$) db 0xff
    jmp 0xf010:entry - 0x100                    ; reset: F010:0000
    db 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00
    dw 0x0000
