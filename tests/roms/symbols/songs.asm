; songs.ws: 64 KiB, a sound driver's command streams. Each channel's place
; in its song is a RAM word; a frame's routine reads commands from there
; (cs lodsb) until a note, and stores the place back. A command byte says
; what follows it: 0x80 a word, the instrument (4 words copied to RAM by
; rep cs movsw, of which the first two are read back through cs), 0x81 a
; word that is a count, 0x82 a word where the song goes on, 0x83 nothing.
; Which song bytes are words, and which words are addresses, is only known
; by running the commands. The ways to go wrong: the count (equal to an
; address) and the instrument's last two words (copied, never used as
; addresses); a channel whose place comes from RAM nothing stores a known
; value into (its song's instrument word stays a number); a channel whose
; song starts with more commands than a run steps through (the word after
; them stays a number). Channels B and C only play when RAM 0152 says so,
; which it never does (the edit test runs channel A).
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
    mov word [es:0x0140], songA                 ; channel A's place: a known value
    mov ax, [es:0x0150]                         ; channel B's: not known
    mov [es:0x0160], ax
    mov word [es:0x0180], songC                 ; channel C's: known
    mov word [es:0x0098], irq_vblank            ; vector 0x26 = 0x20 + 6 (VBlank)
    mov word [es:0x009A], cs
    mov al, 0x20
    out 0xB0, al
    mov al, 0x40
    out 0xB2, al
    sti
main:
    call play_A
    call envelope
    push byte 0
    pop ds
    test byte [0x0152], 1
    jz .quiet
    call play_B
    call play_C
.quiet:
    hlt
    jmp main

%macro player 3                                 ; %1: the channel, %2: its place's RAM word, %3: its instrument's
play_%1:
    push byte 0
    pop ds
    mov si, [%2]
.next:
    cs lodsb
    cmp al, 0x80
    jb .note
    je .instrument
    cmp al, 0x81
    je .count
    cmp al, 0x82
    je .jump
    cmp al, 0x83
    je .next
    mov byte [0x0146], 0                        ; anything else: the song ends
    ret
.instrument:                                    ; 0x80, a word: the instrument, copied to RAM
    cs lodsw
    push si
    mov si, ax
    mov di, %3
    mov cl, 4
    rep cs movsw
    pop si
    jmp .next
.count:                                         ; 0x81, a word: a count
    cs lodsw
    mov [%3+8], ax
    jmp .next
.jump:                                          ; 0x82, a word: where the song goes on
    cs lodsw
    mov si, ax
    jmp .next
.note:                                          ; a note and its length
    out 0x80, al
    cs lodsb
    mov [0x0142], al
    xor ax, ax
    mov [%3+10], ax                             ; the instrument's place: its start
    mov [%2], si
    ret
%endmacro

    player A, 0x0140, 0x0200
    player B, 0x0160, 0x0220
    player C, 0x0180, 0x0240

irq_vblank:
    push ax
    mov al, 0x40
    out 0xB6, al
    pop ax
    iret

envelope:                                       ; channel A's instrument, read back
    push byte 0
    pop ds
    mov si, [0x0200]                            ; its first word ...
    mov ax, [0x020A]                            ; ... plus the place in it
    add si, ax
    cs lodsb
    cmp al, 0xff                                ; its end: held
    je .hold
    out 0x82, al
    inc word [0x020A]
.hold:
    mov si, [0x0202]                            ; its second word
    cs lodsb
    out 0x83, al
    ret

    times 0x0330-($-$$) db 0xFF
env0: db 0x0f, 0x0e, 0x0d, 0xff
env1: db 0x01, 0x02, 0x03, 0xff
    times 0x0400-($-$$) db 0xFF
instrA: dw env0, env1, 0x0003, 0x0330           ; the last two: numbers
instrB: dw env0, env1, 0x0003, 0x0330
instrC: dw env0, env1, 0x0003, 0x0330
songA:
    db 0x80
    dw instrA                                   ; the instrument: a pointer
    db 0x11, 0x04
    db 0x81
    dw 0x0330                                   ; a count: a number
    db 0x12, 0x04
    db 0x82
    dw .loop                                    ; where it goes on: a pointer
.loop:
    db 0x13, 0x04, 0xff
songB:
    db 0x80
    dw instrB                                   ; no known place reaches it: a number
    db 0x11, 0x04, 0xff
songC:
    times 600 db 0x83                           ; more than a run steps through
    db 0x80
    dw instrC                                   ; past the budget: a number
    db 0x11, 0x04, 0xff
    times 0xFFF0-($-$$) db 0xFF

    db 0xEA                                     ; footer: jmp far F000:start
    dw start, 0xF000
    db 0, 0, 0, 0, 0, 0, 0, 0, 0
    dw 0
