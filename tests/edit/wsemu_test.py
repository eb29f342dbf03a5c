#!/usr/bin/env python3
"""Tests of the edit test's WonderSwan model (wsemu.py) and of the harness
around it: places passed over for numbers kept as numbers, the program's own
copy of the bytes an edit changed against a pointer that did not move (each
copy judged by the run it was made in), and an emulator that cannot run.

Each case is a small program, assembled with nasm into a 64 KiB image whose
footer jumps to it, run for a few frames; the RAM and port writes it leaves
are checked. A model that gets one of these wrong makes the edit test compare
two runs that are both wrong in the same way, so each case is also one a
real program showed.

    wsemu_test.py [--nasm NASM]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import edit_test  # noqa: E402
from wsemu import WonderSwan  # noqa: E402

# The program starts at F000:0000 (the first byte of the 64 KiB image); the
# footer's reset jump goes there. Each program ends in a hlt loop.
FRAME = '''bits 16
org 0
start:
%s
.idle:
    hlt
    jmp short .idle
%s
    times 0xfff0-($-$$) db 0xff
    jmp 0xf000:start
    times 0x10000-($-$$) db 0
'''

# name, program, tail (data after it), frames, check(machine, frames) -> None or what is wrong
CASES = [
    ('a stack pushed past 1 MiB wraps to RAM (F400:0000 - 2 is 0000:3FFE)',
     '''    mov ax, 0xf400
    mov ss, ax
    xor sp, sp
    mov ax, 0x1234
    push ax''', '', 1,
     lambda ws, f: None if ws.uc.mem_read(0x3ffe, 2) == b'\x34\x12' else
     'RAM 3FFE holds %s' % ws.uc.mem_read(0x3ffe, 2).hex()),
    ('a write through FFFF:0010 reaches RAM 0000:0000',
     '''    mov ax, 0xffff
    mov es, ax
    mov word [es:0x0010], 0x5678''', '', 1,
     lambda ws, f: None if ws.uc.mem_read(0, 2) == b'\x78\x56' else
     'RAM 0000 holds %s' % ws.uc.mem_read(0, 2).hex()),
    ('port C2 selects the bank window 0 shows (a 64 KiB image in every bank)',
     '''    mov al, 0x05
    out 0xc2, al
    mov ax, 0x2000
    mov ds, ax
    xor ax, ax
    mov es, ax
    mov si, marker
    mov di, 0x0100
    movsw''', 'marker: dw 0xbeef', 1,
     lambda ws, f: None if ws.uc.mem_read(0x100, 2) == b'\xef\xbe' else
     'RAM 0100 holds %s' % ws.uc.mem_read(0x100, 2).hex()),
    ('a VBlank a frame through the vector at (B0 + 6) * 4, acknowledged on B6, wakes hlt',
     '''    xor ax, ax
    mov ds, ax
    mov word [(0x08 + 6) * 4], vblank
    mov word [(0x08 + 6) * 4 + 2], 0xf000
    mov al, 0x08
    out 0xb0, al
    mov al, 0x40
    out 0xb2, al
    sti''', '''vblank:
    push ax
    inc word [0x0200]
    mov al, 0x40
    out 0xb6, al
    pop ax
    iret''', 5,
     lambda ws, f: None if ws.uc.mem_read(0x200, 2) == (f - 1).to_bytes(2, 'little') else
     'the handler ran %d times in %d frames' % (int.from_bytes(ws.uc.mem_read(0x200, 2), 'little'), f)),
    ('keys: the group selected on B5 reads back in its low bits (start in frame 6 of the script)',
     '''    xor ax, ax
    mov ds, ax
    mov al, 0x08
    out 0xb0, al
    mov word [(0x08 + 6) * 4], vblank
    mov word [(0x08 + 6) * 4 + 2], 0xf000
    mov al, 0x40
    out 0xb2, al
    sti''', '''vblank:
    mov al, 0x40
    out 0xb5, al
    in al, 0xb5
    and al, 0x0f
    or [0x0300], al
    mov al, 0x40
    out 0xb6, al
    iret''', 8,
     lambda ws, f: None if ws.uc.mem_read(0x300, 1) == b'\x02' else
     'the buttons read %s' % ws.uc.mem_read(0x300, 1).hex()),
]


# A traced source whose first instruction keeps 0x0009 as a number: every
# insertion at or before 0009 would move what may be its target, so the place
# inside the routine must come after it, and the places passed over are told.
KEPT_SOURCE = '''section bank_00 vstart=0x0000
start:
    mov si, 0x0009                          ; 0000 kept as a number: may be an address
    mov bx, ax                              ; 0003
    mov cx, ax                              ; 0005
    mov dx, ax                              ; 0007
    mov bp, ax                              ; 0009
    mov di, ax                              ; 000b
    mov sp, ax                              ; 000d
    hlt                                     ; 000f
    fill_until bank_00, 0x0020, 0xff        ; 0010
'''


def check_passed_over():
    """None, or what is wrong with the places chosen around a number kept as one."""
    skipped = []
    edits = edit_test.choose_edits(edit_test.parse(KEPT_SOURCE), skipped)
    code = [e for e in edits if e.kind == 'code']
    if len(code) != 1 or code[0].cpu_offset <= 0x0009:
        return 'the routine was edited at %s' % ', '.join('%04x' % e.cpu_offset for e in code)
    if not skipped or not all('0x0009, kept as a number' in why for why in skipped):
        return 'the places passed over were told as %r' % skipped
    return None


# The program's own copy of the bytes an edit changed, and a pointer that did
# not move: the image copies a table through si (a label, or the number it
# had before the edit) to RAM 0200, then a block of its code to RAM 0100, and
# runs that copy in the next frame. An insertion inside the block comes into
# RAM with the block (its start is in front of the edit), so RAM 0100 differs
# and, from frame 1 on, the program runs its copy of the edited bytes: that
# is not a difference. The table's pointer kept as the old number copies the
# moved bytes: a difference, though the same RAM also holds a copy.
COPY_SOURCE = '''bits 16
org 0
start:
    push cs
    pop ds
    xor ax, ax
    mov es, ax
    cld
    mov si, %s
    mov di, 0x0200
    mov cx, 4
    rep movsb
    mov si, block
    mov di, 0x0100
    mov cx, block_end - block
    rep movsb
    mov word [es:(0x08 + 6) * 4], vblank
    mov word [es:(0x08 + 6) * 4 + 2], 0xf000
    mov al, 0x08
    out 0xb0, al
    mov al, 0x40
    out 0xb2, al
    sti
    hlt
    call 0x0000:0x0100
.idle:
    hlt
    jmp short .idle
vblank:
    push ax
    mov al, 0x40
    out 0xb6, al
    pop ax
    iret
block:
    mov byte [es:0x0300], 0x11
edit_here:
    %s
    out 0x80, al
    retf
block_end:
    db 0xff, 0xff
table:
    db 0x01, 0x02, 0x03, 0x04
    times 0xffe0-($-$$) db 0xff
    dw edit_here
    times 0xfff0-($-$$) db 0xff
    jmp 0xf000:start
    times 0x10000-($-$$) db 0
'''


def build_image(args, work, name, text):
    """The image nasm builds from `text`, as work/name.ws."""
    source = os.path.join(work, name + '.asm')
    image = os.path.join(work, name + '.ws')
    with open(source, 'w') as f:
        f.write(text)
    made = subprocess.run([args.nasm, '-f', 'bin', '-o', image, source], capture_output=True, text=True)
    if made.returncode != 0:
        raise RuntimeError('nasm: ' + made.stderr.strip())
    return image


def check_copies(args, work):
    """None, or what is wrong with the comparison around copies of edited bytes."""
    def build(name, pointer, inserted):
        return build_image(args, work, name, COPY_SOURCE % (pointer, inserted))
    original = build('copy', 'table', '')
    with open(original, 'rb') as f:
        data = f.read()
    at = data[0xffe0] | (data[0xffe1] << 8)
    table = data.index(bytes([1, 2, 3, 4]), at)
    edit = edit_test.Edit('code', 'bank_00', 0, '    nop', 1, at, 0xffe0, 0, at)
    runs = {}
    for copies in (False, True):
        runs[copies], _ = edit_test.emulate(original, 3, copies=copies)
    wrong = []
    for name, pointer, expect_pass in (('label', 'table', True), ('number', '0x%04x' % table, False)):
        edited = build('copy-' + name, pointer, 'nop')
        plain, _ = edit_test.emulate(edited, 3)
        if edit_test.compare(runs[False], plain, edit) is None:
            wrong.append('with the pointer as a %s, the RAM copy passed without the copies kept' % name)
        explained = []
        with_copies, _ = edit_test.emulate(edited, 3, copies=True, inserted=edit.file_offset)
        difference = edit_test.compare(runs[True], with_copies, edit, explained)
        if expect_pass and (difference is not None or [f for f, why in explained if isinstance(why, str)] != [1]
                            or not any(f == 0 and isinstance(n, int) for f, n in explained)):
            wrong.append('the copy of the edited block: %s, explained %r' % (difference, explained))
        if not expect_pass and (difference is None or 'RAM at 0x0200' not in difference):
            wrong.append('the table\'s pointer kept as a number: %s' % (difference or 'passed'))
    return '; '.join(wrong) or None


# A copy judged by the run it was made in: the program copies its map with one
# rep movsw that runs on past the map's end into the table after it, then
# writes over the RAM copies of the map's last bytes; the edit goes in front
# of the table. The run read across the insertion when it was made (from the
# map on), though what is left of it in RAM starts at the inserted bytes: the
# program's own copy, not a difference. Then one copy routine is called twice:
# the map's head to RAM 0300, then four bytes of the table through the label
# (or the number it had before the edit) to the RAM after it. Kept as a
# number, the second call reads the inserted bytes, which in the image and in
# RAM lie right after what the first call copied: two runs of the same rep,
# not one, so the pointer that did not move is a difference.
RUN_SOURCE = '''bits 16
org 0
start:
    push cs
    pop ds
    xor ax, ax
    mov es, ax
    cld
    mov si, map
    mov di, 0x0200
    mov cx, (map_end - map + 8) / 2
    rep movsw
    mov word [es:0x0200 + map_end - map - 4], 0x7777
    mov word [es:0x0200 + map_end - map - 2], 0x7777
    mov si, map
    mov di, 0x0300
    mov cx, map_end - map
    call copy
    mov si, %s
    mov cx, 4
    call copy
.idle:
    hlt
    jmp short .idle
copy:
    rep movsb
    ret
map:
    db 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08
map_end:
    %s
table:
    db 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88
    times 0xfff0-($-$$) db 0xff
    jmp 0xf000:start
    times 0x10000-($-$$) db 0
'''


def check_runs(args, work):
    """None, or what is wrong with copies judged by the run they were made in."""
    def build(name, pointer, inserted):
        return build_image(args, work, name, RUN_SOURCE % (pointer, inserted))
    original = build('run', 'table', '')
    with open(original, 'rb') as f:
        data = f.read()
    at = data.index(bytes([0x11, 0x22, 0x33, 0x44]))
    edit = edit_test.Edit('table', 'bank_00', 0, '    db 0xa5, 0x5a', 2, at, 0xfff0, 0, at)
    runs, _ = edit_test.emulate(original, 2, copies=True)
    wrong = []
    for name, pointer, expect_pass in (('label', 'table', True), ('number', '0x%04x' % at, False)):
        edited = build('run-' + name, pointer, 'db 0xa5, 0x5a')
        explained = []
        with_copies, _ = edit_test.emulate(edited, 2, copies=True, inserted=edit.file_offset)
        difference = edit_test.compare(runs, with_copies, edit, explained)
        if expect_pass and (difference is not None or not any(f == 0 and n == 8 for f, n in explained)):
            wrong.append('the copy run on past the map: %s, explained %r' % (difference, explained))
        if not expect_pass and (difference is None or 'RAM at 0x0308' not in difference):
            wrong.append('the table\'s pointer kept as a number, copied beside the map\'s head: %s' % (
                difference or 'passed'))
    return '; '.join(wrong) or None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--nasm', default=shutil.which('nasm') or 'nasm')
    args = parser.parse_args()
    failures = 0
    with tempfile.TemporaryDirectory(prefix='morvanto-wsemu-') as work:
        for name, program, tail, frames, check in CASES:
            source = os.path.join(work, 'case.asm')
            image = os.path.join(work, 'case.ws')
            with open(source, 'w') as f:
                f.write(FRAME % (program, tail))
            made = subprocess.run([args.nasm, '-f', 'bin', '-o', image, source], capture_output=True, text=True)
            if made.returncode != 0:
                print('FAIL %s: nasm: %s' % (name, made.stderr.strip()))
                failures += 1
                continue
            with open(image, 'rb') as f:
                machine = WonderSwan(f.read())
            stop = None
            for number in range(frames):
                _, _, stop = machine.frame(number)
                if stop:
                    break
            wrong = stop or check(machine, frames)
            print('%s %s%s' % ('FAIL' if wrong else 'ok  ', name, ': ' + wrong if wrong else ''))
            failures += bool(wrong)
        wrong = check_passed_over()
        print('%s an insertion that would move a number kept as one is passed over%s' % (
            'FAIL' if wrong else 'ok  ', ': ' + wrong if wrong else ''))
        failures += bool(wrong)
        try:
            wrong = check_copies(args, work)
        except RuntimeError as error:
            wrong = str(error)
        print('%s the program\'s own copy of edited bytes passes, a pointer that did not move fails%s' % (
            'FAIL' if wrong else 'ok  ', ': ' + wrong if wrong else ''))
        failures += bool(wrong)
        try:
            wrong = check_runs(args, work)
        except RuntimeError as error:
            wrong = str(error)
        print('%s a copy is judged by the run it was made in, not by what is left of it in RAM%s' % (
            'FAIL' if wrong else 'ok  ', ': ' + wrong if wrong else ''))
        failures += bool(wrong)
        # An emulator that cannot run at all (here: no ROM to read) is a
        # failure of the harness, never two equal runs of nothing.
        try:
            edit_test.emulate(os.path.join(work, 'absent.ws'), 2)
            print('FAIL an emulator that cannot start was taken as a run')
            failures += 1
        except edit_test.HarnessError as error:
            print('ok   an emulator that cannot start is an error (%s)' % str(error).split(':')[0])
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
