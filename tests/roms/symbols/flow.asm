; flow.ws: 64 KiB, addresses that reach their use along the flow of the
; program rather than on one straight line: through a call into the
; callee, past a call that leaves the register alone or restores it, into
; a branch target, into a loop, into the entries of a jump table, and the
; value a callee leaves behind. ds holds the ROM segment in some places and
; RAM in others, so nothing is known about it program-wide. The numbers
; that are no addresses (a count equal to one, a variable's offset where
; the paths disagree about ds) stay numbers. Built with nasm -f bin.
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
    push cs
    pop ds                                      ; ds: the ROM segment here...
    mov si, title                               ; read in the callee's loop
    call print
    push byte 0
    pop ds                                      ; ...and RAM from here on
    call tick                                   ; the callee uses the caller's ds
    call keep                                   ; saves ds and gives it back
    mov al, [0x0122]                            ; still RAM
    test al, 1
    jz .even
    mov [0x0124], al                            ; a branch's one path: RAM
.even:
    mov [0x0126], al                            ; both paths: RAM
    mov cx, 0x0400                              ; a count equal to an address
    mov di, 0x0300
    call clear                                  ; rep stosb: cx counts
    mov bx, [0x012c]
    cmp bx, 2
    jae .after
    shl bx, 1
    jmp [cs:bx+handlers]                        ; the entries know ds from here
.after:
    call setcs                                  ; leaves ds = cs
    mov al, [message]
    test al, 2
    jz .ram
    push cs
    pop ds
    jmp .join
.ram:
    push byte 0
    pop ds
.join:
    mov al, [0x0128]                            ; ds is cs or RAM: a number
    mov bl, al
    mov bh, 0
    add bx, bx                                  ; a byte doubled: a small index
    add bx, handlers                            ; the table it indexes
    mov dx, [cs:bx]
    mov bx, ax                                  ; a whole word: no index
    add bx, 0x0400                              ; an offset equal to an address: a number
    mov dl, [cs:bx]
    mov si, message
    mov bx, 3
    mul bx                                      ; writes ax and dx only
    cs lodsb
main:
    hlt
    jmp main

handler0:
    mov [0x012e], al
    jmp start.after
handler1:
    inc byte [0x0130]
    jmp start.after

print:
.next:
    lodsb
    or al, al
    jz .done
    out 0x80, al
    jmp .next
.done:
    ret

tick:
    inc byte [0x0120]
    ret

keep:
    push ds
    push cs
    pop ds
    mov al, [frames]
    pop ds
    ret

clear:
    xor al, al
    rep stosb
    ret

setcs:
    push cs
    pop ds
    ret

    times 0x0100-($-$$) db 0xFF
handlers: dw handler0, handler1
frames: dw 0x1234
    times 0x0400-($-$$) db 0xFF
title: db "FLOW TITLE", 0
message: db "MESSAGE", 0
    times 0xFFF0-($-$$) db 0xFF

    db 0xEA                                     ; footer: jmp far F000:start
    dw start, 0xF000
    db 0, 0, 0, 0, 0, 0, 0, 0, 0
    dw 0
