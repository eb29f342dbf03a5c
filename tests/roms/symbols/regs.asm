; regs.ws: 64 KiB, addresses whose register is loaded well before the use
; that shows them to be addresses: si loaded before ds is set, si kept
; through a rep stosw, a table's start with a product added, a pointer
; passed in ax to a subroutine by several callers (push ax ... pop si with
; ds set in the callee), the two immediates of a branch's paths, and es
; set by the caller's path. ds and es hold the ROM segment in some places
; and RAM in others, so nothing is known about them program-wide. The
; numbers that are no addresses stay numbers: a count passed the same way,
; a value whose callers disagree about ds, a number added to a whole word,
; a count pushed beside a pointer. A load followed by instructions
; without operands (nop, cld) still reaches its use. Built with nasm -f bin.
cpu 186
bits 16

section rom start=0 vstart=0                    ; F000:0000
start:
    cli
    cld
    xor ax, ax
    mov ss, ax
    mov sp, 0x2000
    mov es, ax                                  ; es: RAM
    mov ds, ax                                  ; ds: RAM
    mov si, tiles                               ; ds is not the ROM's yet...
    mov di, 0x2000
    mov cx, 0x0008
    push cs
    pop ds                                      ; ...it is where movsw reads
    rep movsw
    mov si, tiles2                              ; read by movsw after the stosw
    mov di, 0x3000
    mov cx, 0x0008
    xor ax, ax
    rep stosw                                   ; moves di, keeps si
    mov di, 0x3000
    mov cx, 0x0008
    rep movsw
    mov si, levels                              ; a row of the level table
    mov al, [es:0x0140]
    mov ah, 0
    mov bx, 0x000c
    mul bx                                      ; writes ax and dx only
    add si, ax
    mov al, [si]
    ; Palettes passed in ax, the callee sets ds and pops the pointer into si.
    mov ax, pal0
    call setpal
    mov ax, pal1
    call setpal
    mov ax, pal2
    call setpal
    mov ax, pal3
    call setpal
    mov ax, pal1                                ; the same palette again
    call setpal
    mov ax, [es:0x0142]                         ; a whole word...
    add ax, 0x0700                              ; ...with a number added: a number
    call setpal
    mov ax, 0x0400                              ; a count equal to an address
    call fill
    ; A pointer and a count pushed together, popped in the other order.
    mov ax, pal2b
    mov bx, 0x0500                              ; a count equal to an address
    push ax
    push bx
    pop cx
    pop si
    rep movsw
    ; The two paths of a branch bring different tables.
    mov di, table_a
    test byte [es:0x0144], 1
    jz .joined
    mov di, table_b
.joined:
    mov ax, [cs:di]
    ; es from the caller's path: the ROM here, RAM at the other calls.
    mov ax, [es:0x0146]
    push es
    push cs
    pop es
    call lookup
    pop es
    ; A value passed to a callee whose callers disagree about ds.
    mov ax, 0x0480
    call either                                 ; ds = cs here...
    push byte 0
    pop ds
    mov ax, 0x0490
    call either                                 ; ...and RAM here
    ; Instructions without operands between the load and the use.
    mov si, bytes
    nop
    cld
    cs lodsb
main:
    hlt
    jmp main

setpal:
    push ax
    call sync
    xor ax, ax
    mov es, ax
    push cs
    pop ds
    mov cx, 0x0010
    mov di, 0xFE00
    pop si
    rep movsw
    ret

sync:
    in al, 0x02
    cmp al, 0x90
    jnz sync
    ret

fill:
    push ax
    mov di, 0x4000
    xor ax, ax
    pop cx
    rep stosw
    ret

lookup:
    mov di, table_c
    add di, ax
    mov ax, [es:di]
    ret

either:
    push ax
    pop si
    lodsb
    ret

    times 0x0400-($-$$) db 0xFF
tiles: times 16 db 0x81
tiles2: times 16 db 0x82
levels: times 48 db 0x83
pal0: times 32 db 0x84
pal1: times 32 db 0x85
pal2: times 32 db 0x86
pal3: times 32 db 0x87
pal2b: times 32 db 0x88
table_a: dw 1, 2
table_b: dw 3, 4
table_c: dw 5, 6
bytes: db 9, 10, 11, 12
    times 0x0500-($-$$) db 0xFF
    db 0x55
    times 0x0700-($-$$) db 0xFF
    db 0x77
    times 0xFFF0-($-$$) db 0xFF

    db 0xEA                                     ; footer: jmp far F000:start
    dw start, 0xF000
    db 0, 0, 0, 0, 0, 0, 0, 0, 0
    dw 0
