#!/usr/bin/env python3
"""The edit test: a traced NASM source edited as translations and hacks are
edited, rebuilt by nasm, and run side by side with the original ROM.

For each ROM: morvanto writes its traced NASM source; the unedited source
must rebuild the ROM byte for byte. Then, one at a time, each edit inserts
bytes into the source (inside a routine, after a labelled piece of data,
before a pointer table, after the end of a text) in every bank that has
one; nasm rebuilds it and both ROMs run on the emulator of wsemu.py for the
same frames with the same keys. Their port writes and RAM must be the same
in every frame, but for 16-bit values that are addresses of what the edit
moved (a return address on the stack, a pointer kept in RAM or written to a
port), which must have moved with it.

Each emulation runs in a child process: Unicorn 2.0.1 aborts the whole
process on some encodings (FF /3 and FF /5 with a register operand). Such an
abort is reported as an emulation limit, not as a difference: the frames
before it are compared.

    edit_test.py --morvanto build/morvanto [--frames N] ROM[:LABELS] ...

A ROM named NAME.asm is assembled with nasm first.

Exit status 0 when every edit of every ROM behaves as the original, 1 when
one does not (or a ROM cannot be rebuilt), 2 for wrong arguments.
"""
import argparse
import marshal
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
EMULATOR = os.path.join(HERE, 'wsemu.py')

SECTION = re.compile(r'^section (bank_[0-9A-F]+)\b.*vstart=(0x[0-9a-f]+)')
LABEL = re.compile(r'^([^\s;%][^\s:]*):')
OFFSET = re.compile(r';\s*([0-9a-f]{4,6})(?:\s|$)')
FILL = re.compile(r'^\s+fill_until (bank_[0-9A-F]+), (0x[0-9a-f]+),')
DATA = re.compile(r'^\s+(db|dw|times)\b')
TEXT = re.compile(r'^\s+db "')


class Line:
    def __init__(self, number, text, section, vstart, section_offset):
        self.number = number
        self.text = text
        self.section = section
        self.vstart = vstart
        self.section_offset = section_offset   # file offset of the section's first byte
        m = OFFSET.search(text)
        self.offset = int(m.group(1), 16) if m and text.startswith('    ') else None
        self.label = LABEL.match(text) is not None
        self.data = bool(DATA.match(text)) or text.lstrip().startswith('fill_until')
        self.code = self.offset is not None and not self.data and not text.lstrip().startswith('fill_until')
        self.fill = FILL.match(text)


def parse(source):
    lines = []
    section, vstart, section_offset = None, 0, 0
    pending_section = False
    for number, text in enumerate(source.split('\n')):
        m = SECTION.match(text)
        if m:
            section, vstart = m.group(1), int(m.group(2), 16)
            pending_section = True
        line = Line(number, text, section, vstart, section_offset)
        if pending_section and line.offset is not None:
            section_offset = line.offset
            line.section_offset = section_offset
            pending_section = False
        lines.append(line)
    # Fix up the section starts for lines before the first offset of their section.
    starts = {}
    for line in lines:
        if line.offset is not None and line.section not in starts:
            starts[line.section] = line.offset
    for line in lines:
        if line.section in starts:
            line.section_offset = starts[line.section]
    return lines


class Edit:
    def __init__(self, kind, bank, at_line, text, size, cpu_offset, moved_end):
        self.kind = kind
        self.bank = bank
        self.at_line = at_line      # inserted before this line
        self.text = text
        self.size = size            # bytes inserted
        self.cpu_offset = cpu_offset  # CPU offset (in its segment) of the first moved byte
        self.moved_end = moved_end  # CPU offset where the moved bytes end (the fill that absorbs them)

    def describe(self):
        return '%s in %s at %04x (+%d bytes)' % (self.kind, self.bank, self.cpu_offset, self.size)


def cpu_offset(line, offset):
    return line.vstart + (offset - line.section_offset)


def choose_edits(lines):
    """Per bank: one edit of each kind that the bank has a place for."""
    by_bank = {}
    for index, line in enumerate(lines):
        if line.section:
            by_bank.setdefault(line.section, []).append(index)
    edits = []
    for bank, indices in by_bank.items():
        fills = [lines[i] for i in indices if lines[i].fill]
        if not fills:
            continue

        def room(at):
            """Bytes the fill that absorbs an insertion before line `at` can give up."""
            for fill in fills:
                if fill.number > lines[at].number:
                    if fill.offset is None:
                        return 0
                    return int(fill.fill.group(2), 16) - (fill.offset - fill.section_offset)
            return 0

        def moved_end(at):
            for fill in fills:
                if fill.number > lines[at].number:
                    return cpu_offset(fill, fill.offset) if fill.offset is not None else int(fill.fill.group(2), 16) + fill.vstart
            return None

        def next_offset(at):
            for k in range(at, len(lines)):
                if lines[k].offset is not None:
                    return k, lines[k]
            return None, None

        found = {}
        fallback_code = None
        for position, i in enumerate(indices):
            line = lines[i]
            previous = lines[i - 1] if i > 0 else None
            # Inside a routine: between two instructions, the second not
            # labelled; preferably with one more after it, a third into the
            # bank, else anywhere (a bank with a short routine only).
            if 'code' not in found and line.code and previous is not None and previous.code:
                if i + 1 < len(lines) and lines[i + 1].code and position > len(indices) // 3:
                    found['code'] = (i, '    nop', 1)
                elif fallback_code is None:
                    fallback_code = (i, '    nop', 1)
            # After a labelled piece of data: before the next label or code.
            if 'data' not in found and line.label and i + 1 < len(lines) and lines[i + 1].data and \
                    not lines[i + 1].fill and not lines[i + 1].text.lstrip().startswith('dw '):
                k = i + 1
                while k < len(lines) and lines[k].data and not lines[k].fill and not lines[k].label:
                    k += 1
                if k < len(lines) and not lines[k].fill and lines[k].section == bank:
                    found['data'] = (k, '    db 0xa5, 0x5a, 0xa5', 3)
            # Before a pointer table: a label whose first line is dw with a name.
            if 'table' not in found and line.label and i + 1 < len(lines) and \
                    re.match(r'^\s+dw [A-Za-z_.$]', lines[i + 1].text):
                found['table'] = (i, '    db 0xa5, 0x5a', 2)
            # A text made longer: more bytes after the end of its line (a
            # text the code reads gets a text_ label).
            if 'text' not in found and (TEXT.match(line.text) or line.text.startswith('text_')):
                k = i + 1
                while k < len(lines) and lines[k].data and not lines[k].fill and not lines[k].label and \
                        not TEXT.match(line.text):
                    k += 1
                if TEXT.match(line.text):
                    k = i + 1
                if k < len(lines) and lines[k].section == bank and not lines[k].fill:
                    found['text'] = (k, '    db "  "', 2)
        if 'code' not in found and fallback_code is not None:
            found['code'] = fallback_code
        for kind, (at, text, size) in found.items():
            k, first = next_offset(at)
            end = moved_end(at)
            if first is None or end is None or first.section != bank or room(at) < size:
                continue
            edits.append(Edit(kind, bank, at, text, size, cpu_offset(first, first.offset), end))
    return edits


def apply(source_lines, edit):
    return '\n'.join(source_lines[:edit.at_line] + [edit.text] + source_lines[edit.at_line:])


def run(command, **kw):
    return subprocess.run(command, capture_output=True, **kw)


def emulate(rom, frames):
    """The frames of one ROM, and how the emulation ended early (or None)."""
    child = run([sys.executable, EMULATOR, rom, str(frames)], timeout=600)
    data = child.stdout
    records = []
    at = 0
    while at + 4 <= len(data):
        size = int.from_bytes(data[at:at + 4], 'little')
        if at + 4 + size > len(data):
            break
        number, writes, ram, stop, rom_writes = marshal.loads(data[at + 4:at + 4 + size])
        records.append((writes, zlib.decompress(ram), stop))
        at += 4 + size
    limit = None
    if child.returncode != 0:
        tail = child.stderr.decode(errors='replace').strip().splitlines()[-1:] or ['']
        limit = 'the emulator aborted after %d frames (status %d: %s); Unicorn 2.0.1 cannot run FF /3 or ' \
                'FF /5 with a register operand' % (len(records), child.returncode, tail[0])
    return records, limit


def relocated(value, edit):
    if edit.cpu_offset <= value < edit.moved_end:
        return (value + edit.size) & 0xFFFF
    return value


def stop_kind(stop):
    return re.sub(r'at [0-9A-F]{4}:[0-9A-F]{4}', 'at', stop) if stop else stop


def compare(original, edited, edit):
    """None when the edited ROM behaves as the original, else the first difference."""
    for number, ((writes_a, ram_a, stop_a), (writes_b, ram_b, stop_b)) in enumerate(zip(original, edited)):
        if len(writes_a) != len(writes_b):
            return 'frame %d: %d port writes, the original %d' % (number, len(writes_b), len(writes_a))
        for (port_a, size_a, value_a), (port_b, size_b, value_b) in zip(writes_a, writes_b):
            if (port_a, size_a) != (port_b, size_b) or \
                    (value_a != value_b and not (size_a == 2 and relocated(value_a, edit) == value_b)):
                return 'frame %d: out 0x%02x, 0x%x where the original writes out 0x%02x, 0x%x' % (
                    number, port_b, value_b, port_a, value_a)
        if ram_a != ram_b:
            at = 0
            while at < len(ram_a):
                if ram_a[at] == ram_b[at]:
                    at += 1
                    continue
                explained = False
                for word_at in (at - 1, at):
                    if 0 <= word_at and word_at + 1 < len(ram_a):
                        a = ram_a[word_at] | (ram_a[word_at + 1] << 8)
                        b = ram_b[word_at] | (ram_b[word_at + 1] << 8)
                        if a != b and relocated(a, edit) == b:
                            explained = True
                            at = word_at + 2
                            break
                if not explained:
                    return 'frame %d: RAM at 0x%04x holds 0x%02x, the original 0x%02x' % (
                        number, at, ram_b[at], ram_a[at])
        if stop_kind(stop_a) != stop_kind(stop_b):
            return 'frame %d: %s; the original: %s' % (number, stop_b or 'runs on', stop_a or 'runs on')
    if len(original) != len(edited):
        return 'ran %d frames, the original %d' % (len(edited), len(original))
    return None


def test_rom(args, rom, labels, work):
    name = os.path.basename(rom)
    source = os.path.join(work, 'traced.asm')
    command = [args.morvanto, rom, '--nasm', '--trace', '-o', source] + (['--labels', labels] if labels else [])
    made = run(command)
    if made.returncode != 0:
        print('%s: morvanto failed: %s' % (name, made.stderr.decode(errors='replace').strip()))
        return False
    with open(source) as f:
        text = f.read()
    with open(rom, 'rb') as f:
        image = f.read()
    rebuilt = os.path.join(work, 'rebuilt.ws')
    built = run([args.nasm, '-f', 'bin', '-o', rebuilt, source])
    if built.returncode != 0 or open(rebuilt, 'rb').read() != image:
        print('%s: the unedited source does not rebuild the ROM' % name)
        return False
    original, limit = emulate(rom, args.frames)
    frames = len(original)
    note = ' (%s)' % limit if limit else ''
    if original and original[-1][2]:
        note = ' (it stops at frame %d: %s)' % (frames - 1, original[-1][2])
    lines = parse(text)
    edits = choose_edits(lines)
    source_lines = text.split('\n')
    banks = sorted({line.section for line in lines if line.code})
    print('%s: %d frames emulated%s; %d edits in %d of the %d banks with code' % (
        name, frames, note, len(edits), len({e.bank for e in edits}), len(banks)))
    ok = True
    for edit in edits:
        edited_source = os.path.join(work, 'edited.asm')
        with open(edited_source, 'w') as f:
            f.write(apply(source_lines, edit))
        edited_rom = os.path.join(work, 'edited.ws')
        built = run([args.nasm, '-f', 'bin', '-o', edited_rom, edited_source])
        if built.returncode != 0:
            print('  FAIL %s: nasm: %s' % (edit.describe(), built.stderr.decode(errors='replace').strip()))
            ok = False
            continue
        edited, edited_limit = emulate(edited_rom, args.frames)
        difference = compare(original, edited, edit)
        if difference is None and (edited_limit is None) != (limit is None):
            difference = edited_limit or 'the original aborted, the edited ROM ran on'
        if difference:
            print('  FAIL %s: %s' % (edit.describe(), difference))
            ok = False
        else:
            print('  ok   %s' % edit.describe())
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--morvanto', required=True)
    parser.add_argument('--nasm', default=shutil.which('nasm') or 'nasm')
    parser.add_argument('--frames', type=int, default=40)
    parser.add_argument('roms', nargs='+', metavar='ROM[:LABELS]')
    args = parser.parse_args()
    ok = True
    for item in args.roms:
        rom, _, labels = item.partition(':')
        with tempfile.TemporaryDirectory(prefix='morvanto-edit-') as work:
            if rom.endswith('.asm'):
                # A ROM written in assembly: built here.
                built = os.path.join(work, os.path.basename(rom)[:-4] + '.ws')
                made = run([args.nasm, '-w-all', '-f', 'bin', '-o', built, rom])
                if made.returncode != 0:
                    print('%s: nasm failed: %s' % (rom, made.stderr.decode(errors='replace').strip()))
                    ok = False
                    continue
                rom = built
            ok = test_rom(args, rom, labels or None, work) and ok
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
