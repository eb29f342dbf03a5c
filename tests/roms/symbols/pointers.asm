; pointers.ws: 64 KiB, addresses kept in the ROM's data rather than in the
; code: a table of pointers indexed by a byte and read through cs, whose
; words are then used as addresses; a pointer word read by itself; a song
; header copied word by word to RAM (movsw after movsb, si moved on by the
; string instructions) and read back from RAM into si, used through cs;
; an immediate stored into that RAM word. The ways to go wrong: a table
; of numbers read the same way but sent to a port, a table one of whose
; words points at the footer, a table indexed by a word (no bound), a RAM
; word read back as an index and one read back through ds = RAM: their
; words and immediates stay numbers (marked where they may be addresses).
; Built with nasm -f bin.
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
    pop ds                                      ; ds: the ROM segment
    mov ax, silence                             ; stored into a RAM word that holds pointers
    mov di, 0x0142
    mov cx, 1
    rep stosw
    mov word [es:0x0144], 0x0300                ; a RAM word read back as an index: a number
    mov word [es:0x0148], 0x0310                ; read back through ds = RAM: a number
    mov si, song                                ; the header: two bytes, then a pointer
    call load
    push byte 0
    pop ds                                      ; ds: RAM from here on
main:
    call play
    call wave
    call pitch
    call other
    hlt
    jmp main

load:
    mov di, 0x0140
    movsb                                       ; speed
    movsb                                       ; length
    mov di, 0x0142
    movsw                                       ; the sequence's pointer, to RAM 0142
    ret

play:
    push byte 0
    pop ds                                      ; ds: RAM (set here: after hlt nothing is known)
    mov si, [0x0142]                            ; the pointer back from RAM
    cs lodsb                                    ; used through cs
    out 0x80, al
    mov [0x0142], si
    mov si, [cs:current]                        ; a pointer word read by itself
    cs lodsb
    out 0x81, al
    ret

wave:
    mov bl, [0x0050]
    mov bh, 0
    add bx, bx                                  ; a byte doubled: a small index
    add bx, waves                               ; the table it indexes
    mov si, [cs:bx]                             ; a word of it ...
    mov di, 0x0200
    mov cx, 8
    rep cs movsw                                ; ... used as an address through cs
    mov bl, [0x0051]
    mov bh, 0
    add bx, bx
    add bx, broken                              ; one word points at the footer
    mov si, [cs:bx]
    cs lodsb
    out 0x82, al
    ret

pitch:
    mov bl, [0x0052]
    mov bh, 0
    add bx, bx
    add bx, freqs                               ; a table of numbers
    mov ax, [cs:bx]
    out 0x84, ax                                ; sent to a port: stay numbers
    ret

other:
    push byte 0
    pop ds
    mov bx, [0x0144]                            ; an index, not a pointer
    mov al, [cs:bx+freqs]
    out 0x86, al
    mov si, [0x0148]
    mov al, [si]                                ; through ds = RAM
    out 0x87, al
    mov bx, [0x0054]                            ; a word index: the table has no bound
    mov si, [cs:bx+anywhere]
    cs lodsb
    out 0x88, al
    ret

    times 0x0300-($-$$) db 0xFF
waves: dw wave0, wave1, wave2
freqs: dw 0x0310, 0x0320, 0x0330, 0x0340        ; equal to addresses
broken: dw wave0, 0xfff8
current: dw seq1
    times 0x0320-($-$$) db 0xFF
wave0: db 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10
wave1: db 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00
wave2: db 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff
silence: db 0xff
seq0: db 0x11, 0x04, 0x59, 0x04, 0xff
seq1: db 0x12, 0x05, 0xff
song: db 0x16, 0x16
    dw seq0
anywhere: dw wave1, wave2                       ; no bound: numbers that may be addresses
    times 0xFFF0-($-$$) db 0xFF

    db 0xEA                                     ; footer: jmp far F000:start
    dw start, 0xF000
    db 0, 0, 0, 0, 0, 0, 0, 0, 0
    dw 0
