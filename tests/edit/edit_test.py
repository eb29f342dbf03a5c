#!/usr/bin/env python3
"""The edit test: a traced NASM source edited as translations and hacks are
edited, rebuilt by nasm, and run side by side with the original ROM.

For each ROM: morvanto writes its traced NASM source; the unedited source
must rebuild the ROM byte for byte. Then, one at a time, each edit inserts
bytes into the source (inside a routine, after a labelled piece of data,
before a pointer table, after the end of a text) in every bank that has
one (every bank with code has a code edit: where no routine has two
instructions in a row, after its last instruction or in front of it); nasm rebuilds it and both ROMs run on the emulator of wsemu.py for the
same frames with the same keys. Their port writes and RAM must be the same
in every frame, but for 16-bit values that are addresses of what the edit
moved (a return address on the stack, a pointer kept in RAM or written to a
port), which must have moved with it.

Each emulation runs in a child process: Unicorn 2.0.1 aborts the whole
process on some encodings (FF /3 and FF /5 with a register operand). Such an
abort is reported as an emulation limit, not as a difference: the frames
before it are compared.

A place whose insertion would move a target that the source itself keeps as
a number ("kept as a number: may be an address") is passed over for the next
place of its kind, and each one passed over is reported.

    edit_test.py --morvanto build/morvanto [--frames N] ROM[:LABELS] ...
    edit_test.py --morvanto build/morvanto --realroms DIR [--known FILE]

A ROM named NAME.asm is assembled with nasm first. --realroms edits every
program in DIR (one folder each, its ROM and an optional args.txt, as the
scorer reads them); edits that FILE lists as known to fail are reported with
their reason and do not fail the run.

Exit status 0 when every edit of every ROM behaves as the original, 1 when
one does not (or a ROM cannot be rebuilt, or the emulator cannot run), 2 for
wrong arguments, 77 when --realroms finds no program.
"""
import argparse
import array
import glob
import marshal
import os
import re
import shutil
import signal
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


class HarnessError(Exception):
    """The harness could not run a ROM at all (not a difference between two runs)."""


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
    def __init__(self, kind, bank, at_line, text, size, cpu_offset, moved_end, remove=0, file_offset=None):
        self.kind = kind
        self.bank = bank
        self.at_line = at_line      # inserted before this line
        self.text = text            # the lines put there
        self.remove = remove        # lines from at_line on that the text replaces (a split line)
        self.size = size            # bytes inserted
        self.cpu_offset = cpu_offset  # CPU offset (in its segment) of the first moved byte
        self.moved_end = moved_end  # CPU offset where the moved bytes end (the fill that absorbs them)
        self.file_offset = file_offset  # offset in the image of the first moved byte (of the first inserted one after)

    def describe(self):
        return '%s in %s at %04x (+%d bytes)' % (self.kind, self.bank, self.cpu_offset, self.size)


def cpu_offset(line, offset):
    return line.vstart + (offset - line.section_offset)


KEPT = 'kept as a number: may be an address'
NUMBER = re.compile(r'\b0x([0-9a-f]+)\b')
DB_BYTES = re.compile(r'^(\s+db )((?:0x[0-9a-f]{2}, )*0x[0-9a-f]{2})(\s*;.*)?$')
KINDS = ('code', 'data', 'table', 'text')
TEXT_MIN = 6     # printable bytes in a row that make a text


NAMED = re.compile(r'^[^\s;%][^\s:]*_([0-9A-F]{4})_([0-9A-F]{4}):')


def section_bases(lines):
    """{section: the linear address its CPU offset 0 stands for}, from the
    labels named SEG_OFF in it (the most common one)."""
    counts = {}
    for number, line in enumerate(lines):
        m = NAMED.match(line.text)
        if not m:
            continue
        for after in lines[number + 1:number + 6]:
            if after.offset is not None:
                linear = (int(m.group(1), 16) << 4) + int(m.group(2), 16)
                base = linear - cpu_offset(after, after.offset)
                counts.setdefault(line.section, {}).setdefault(base, 0)
                counts[line.section][base] += 1
                break
    return {section: max(c, key=c.get) for section, c in counts.items()}


def kept_numbers(lines):
    """The values the source keeps as numbers though they may be addresses:
    an edit that moves what starts at one of them may break the program with
    nothing wrong in the source but that known limit (on a line of bytes,
    the words they make). A number that may be a segment ("(a segment)")
    stands for its paragraph: the CPU offset of it in each section it lies
    in."""
    values = set()
    bases = None
    for line in lines:
        if KEPT in line.text:
            code = line.text.split(';', 1)[0]
            numbers = [int(m, 16) for m in NUMBER.findall(code)]
            if DB_BYTES.match(code.rstrip()):
                # Bytes of a table kept as numbers: its words, wherever they start.
                values.update(numbers[k] | numbers[k + 1] << 8 for k in range(len(numbers) - 1))
                continue
            if '(a segment)' not in line.text:
                values.update(numbers)
                continue
            if bases is None:
                bases = section_bases(lines)
            for number in numbers:
                for base in bases.values():
                    if 0 <= (number << 4) - base < 0x10000:
                        values.add((number << 4) - base)
    return values


def db_bytes(line):
    m = DB_BYTES.match(line.text)
    return [int(b, 16) for b in m.group(2).split(', ')] if m else None


def printable(byte):
    return 0x20 <= byte < 0x7f


INDEXED = re.compile(r'\[[^\]]*\b(?:bx|si|di|bp)\b[^\]]*\]')
NAME = re.compile(r'[A-Za-z_.$][\w.$]*')


BASE_LOAD = re.compile(r'^\s+mov (bx|si|di|bp), (?:strict word )?([A-Za-z_.$][\w.$]*)\s*(?:;|$)')
INDEX_ADD = re.compile(r'^\s+add (bx|si|di|bp), (ax|bx|cx|dx|si|di|bp)\b')


def indexed_labels(lines):
    """Labels the code reads as tables: named in a memory operand with an
    index register, or loaded into a base register that an index register is
    added to within the next few instructions (mov si, table / add si, ax)."""
    names = set()
    for number, line in enumerate(lines):
        if not line.code:
            continue
        code = line.text.split(';', 1)[0]
        for operand in INDEXED.findall(code):
            names.update(NAME.findall(operand))
        load = BASE_LOAD.match(line.text)
        if load:
            for after in lines[number + 1:number + 4]:
                add = INDEX_ADD.match(after.text)
                if add and add.group(1) == load.group(1):
                    names.add(load.group(2))
                    break
    return names


def candidates(lines, indices, bank, tables=frozenset()):
    """Every place of each kind in one bank, in order: (kind, at, text, size, remove, byte_delta), where
    byte_delta is where the first moved byte lies after the first offset at or after line `at`."""
    places = {kind: [] for kind in KINDS}
    late_code = []
    code_end, routine_start = [], []
    for position, i in enumerate(indices):
        line = lines[i]
        previous = lines[i - 1] if i > 0 else None
        # Inside a routine: between two instructions, the second not
        # labelled; preferably with one more after it, a third into the bank.
        if line.code and previous is not None and previous.code:
            if i + 1 < len(lines) and lines[i + 1].code and position > len(indices) // 3:
                late_code.append(('code', i, '    nop', 1, 0, 0))
            else:
                places['code'].append(('code', i, '    nop', 1, 0, 0))
        # A bank whose code has no two instructions in a row (a routine of
        # one instruction, a far jump with data after it) still gets a code
        # edit: after its last instruction, before the data that follows
        # (which moves), or else in front of a labelled instruction (the
        # routine moves, and what calls it must follow).
        elif previous is not None and previous.code and not line.code and not line.fill and \
                not line.label and line.section == bank:
            code_end.append(('code', i, '    nop', 1, 0, 0))
        elif line.label and i + 1 < len(lines) and lines[i + 1].code and lines[i + 1].section == bank:
            routine_start.append(('code', i, '    nop', 1, 0, 0))
        # After a labelled piece of data: before the next label or code.
        if line.label and i + 1 < len(lines) and lines[i + 1].data and \
                not lines[i + 1].fill and not lines[i + 1].text.lstrip().startswith('dw '):
            k = i + 1
            while k < len(lines) and lines[k].data and not lines[k].fill and not lines[k].label:
                k += 1
            if k < len(lines) and not lines[k].fill and lines[k].section == bank:
                places['data'].append(('data', k, '    db 0xa5, 0x5a, 0xa5', 3, 0, 0))
        # Before a table: a label whose first line is dw with a name (a
        # table of pointers), or data the code reads with an index.
        if line.label and i + 1 < len(lines) and (re.match(r'^\s+dw [A-Za-z_.$]', lines[i + 1].text) or
                                                   (lines[i + 1].data and LABEL.match(line.text).group(1) in tables)):
            places['table'].append(('table', i, '    db 0xa5, 0x5a', 2, 0, 0))
        # A text made longer: a text the code reads (a db string), or a
        # piece of data that is printable bytes, takes two bytes more room:
        # they go after its end (after its terminator), where the program
        # does not read them, so what follows moves as a longer translation
        # moves it.
        if TEXT.match(line.text) and i + 1 < len(lines) and lines[i + 1].section == bank and \
                not lines[i + 1].fill:
            places['text'].append(('text', i + 1, '    db "  "', 2, 0, 0))
        if db_bytes(line) and (previous is None or not db_bytes(previous)):
            # A piece of data that is a text: printable bytes from its start,
            # at most one terminator, and then the piece ends (a label, code,
            # anything but more data follows) or only filler (0x00 or 0xFF)
            # is left of it. Bytes that merely look like text inside a larger
            # piece (tiles, tables) are not one: room made there would be
            # read as part of that piece.
            k, count = i, 0
            while k < len(lines) and db_bytes(lines[k]):
                bytes_k = db_bytes(lines[k])
                head = 0
                while head < len(bytes_k) and printable(bytes_k[head]):
                    head += 1
                count += head
                if head < len(bytes_k):
                    break
                k += 1
            if count < TEXT_MIN or k >= len(lines) or lines[k].section != bank or lines[k].fill:
                continue
            bytes_k = db_bytes(lines[k])
            if bytes_k is None:
                places['text'].append(('text', k, '    db "  "', 2, 0, 0))
                continue
            head += 1       # and its terminator
            rest = bytes_k[head:]
            j = k + 1
            while j < len(lines) and db_bytes(lines[j]):
                rest += db_bytes(lines[j])
                j += 1
            if rest and (len(set(rest)) != 1 or rest[0] not in (0x00, 0xff)):
                continue
            m = DB_BYTES.match(lines[k].text)
            split = [m.group(1) + ', '.join('0x%02x' % b for b in bytes_k[:head]), '    db "  "']
            if head < len(bytes_k):
                split.append(m.group(1) + ', '.join('0x%02x' % b for b in bytes_k[head:]))
            places['text'].append(('text', k, '\n'.join(split), 2, 1, head))
    places['code'] = late_code + places['code'] + code_end + routine_start
    return places


def choose_edits(lines, skipped=None):
    """Per bank: one edit of each kind that the bank has a place for. A place
    whose insertion would move a target the source keeps as a number is
    passed over for the next place of its kind; `skipped` (a list) gets a
    line for each."""
    keep = kept_numbers(lines)
    tables = indexed_labels(lines)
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

        for kind, places in candidates(lines, indices, bank, tables).items():
            for _, at, text, size, remove, delta in places:
                k, first = next_offset(at)
                end = moved_end(at)
                if first is None or end is None or first.section != bank or room(at) < size:
                    continue
                start = cpu_offset(first, first.offset) + delta
                moved = sorted(v for v in keep if start <= v < end)
                if moved:
                    if skipped is not None:
                        skipped.append('%s in %s at %04x: it would move 0x%04x, kept as a number' % (
                            kind, bank, start, moved[0]))
                    continue
                edits.append(Edit(kind, bank, at, text, size, start, end, remove, first.offset + delta))
                break
    return edits


def apply(source_lines, edit):
    return '\n'.join(source_lines[:edit.at_line] + [edit.text] + source_lines[edit.at_line + edit.remove:])


def run(command, **kw):
    return subprocess.run(command, capture_output=True, **kw)


def emulate(rom, frames, copies=False, inserted=None):
    """The frames of one ROM, and how the emulation ended early (or None).
    With `copies`, each frame also has the image offset each RAM byte is a
    copy of (wsemu.py's copies), else None; with `inserted` (the image
    offset of an edit's first inserted byte) as well, the RAM bytes (1 each)
    that a run of copies reading across the insertion wrote, and the first
    read in the frame of the program's copy of the edited bytes (or None)."""
    option = [] if not copies else ['copies' if inserted is None else 'copies:%d' % inserted]
    child = run([sys.executable, EMULATOR, rom, str(frames)] + option, timeout=600)
    data = child.stdout
    records = []
    at = 0
    while at + 4 <= len(data):
        size = int.from_bytes(data[at:at + 4], 'little')
        if at + 4 + size > len(data):
            break
        number, writes, ram, stop, rom_writes, sources, spanning, spanning_read = \
            marshal.loads(data[at + 4:at + 4 + size])
        records.append((writes, zlib.decompress(ram), stop,
                        array.array('i', zlib.decompress(sources)) if sources is not None else None,
                        zlib.decompress(spanning) if spanning is not None else None, spanning_read))
        at += 4 + size
    limit = None
    if child.returncode != 0:
        tail = child.stderr.decode(errors='replace').strip().splitlines()[-1:] or ['']
        if child.returncode != -signal.SIGABRT:
            # Not Unicorn's abort: the harness itself failed (no unicorn
            # module, a Python error); nothing was compared.
            raise HarnessError('the emulator failed after %d frames (status %d): %s' % (
                len(records), child.returncode, tail[0]))
        limit = 'the emulator aborted after %d frames (%s); Unicorn 2.0.1 cannot run FF /3 or ' \
                'FF /5 with a register operand' % (len(records), tail[0] or 'SIGABRT')
    return records, limit


def relocated(value, edit):
    # Up to the fill that gives up the room, included: the end of the last
    # piece that moved (where a string instruction leaves si or di after
    # copying it) is the fill's first byte, which moves with it.
    if edit.cpu_offset <= value <= edit.moved_end:
        return (value + edit.size) & 0xFFFF
    return value


def stop_kind(stop):
    return re.sub(r'at [0-9A-F]{4}:[0-9A-F]{4}', 'at', stop) if stop else stop


def compare(original, edited, edit, explained=None):
    """None when the edited ROM behaves as the original, else the first difference.

    With copies in both runs (see emulate), a RAM byte may also differ where
    the edited run wrote it in a run of copies that read across the insertion
    (wsemu.py judges each run as it is made: one rep, one copy loop) and the
    original copied the byte from the same image offset (or did not copy it:
    the block came to be longer): the program's own copy of
    the bytes the edit changed, as a boot loader that copies its image into
    RAM makes. `explained`, a list, gets (frame, number of bytes) for each
    frame that had such bytes. From the first frame in which the edited program reads
    such a copy, it runs on the bytes the edit changed, as the original on
    its own: that frame and the ones after are not compared, and the frame
    and the read go into `explained` as (frame, why)."""
    for number, ((writes_a, ram_a, stop_a, copies_a, _, _),
                 (writes_b, ram_b, stop_b, copies_b, spanning, spanning_read)) in \
            enumerate(zip(original, edited)):
        if spanning_read:
            if explained is not None:
                explained.append((number, spanning_read))
            return None
        if len(writes_a) != len(writes_b):
            return 'frame %d: %d port writes, the original %d' % (number, len(writes_b), len(writes_a))
        for (port_a, size_a, value_a), (port_b, size_b, value_b) in zip(writes_a, writes_b):
            if (port_a, size_a) != (port_b, size_b) or \
                    (value_a != value_b and not (size_a == 2 and relocated(value_a, edit) == value_b)):
                return 'frame %d: out 0x%02x, 0x%x where the original writes out 0x%02x, 0x%x' % (
                    number, port_b, value_b, port_a, value_a)
        if ram_a != ram_b:
            if copies_a is None or copies_b is None:
                spanning = None
            copied = 0
            at = 0
            while at < len(ram_a):
                if ram_a[at] == ram_b[at]:
                    at += 1
                    continue
                if spanning is not None and spanning[at] and copies_a[at] in (copies_b[at], -1):
                    copied += 1
                    at += 1
                    continue
                explained_word = False
                for word_at in (at - 1, at):
                    if 0 <= word_at and word_at + 1 < len(ram_a):
                        a = ram_a[word_at] | (ram_a[word_at + 1] << 8)
                        b = ram_b[word_at] | (ram_b[word_at + 1] << 8)
                        if a != b and relocated(a, edit) == b:
                            explained_word = True
                            at = word_at + 2
                            break
                if not explained_word:
                    return 'frame %d: RAM at 0x%04x holds 0x%02x, the original 0x%02x' % (
                        number, at, ram_b[at], ram_a[at])
            if copied and explained is not None:
                explained.append((number, copied))
        if stop_kind(stop_a) != stop_kind(stop_b):
            return 'frame %d: %s; the original: %s' % (number, stop_b or 'runs on', stop_a or 'runs on')
    if len(original) != len(edited):
        return 'ran %d frames, the original %d' % (len(edited), len(original))
    return None


class Tally:
    """Edits made, passed and failed (known and new), places passed over."""
    def __init__(self):
        self.made = self.passed = self.failed = self.known = self.skipped = self.uncompared = 0

    def line(self):
        return '%d edits: %d passed%s, %d failed (%d of them known), %d places passed over' % (
            self.made, self.passed,
            ' (%d compared only up to the program\'s use of its copy of the edited bytes)' % self.uncompared
            if self.uncompared else '', self.failed, self.known, self.skipped)


def test_rom(args, rom, labels, work, name=None, extra=(), known=None, tally=None):
    """Edits one ROM; False when an edit fails that `known` ({(kind, bank): why}) does not list."""
    name = name or os.path.basename(rom)
    known = known or {}
    tally = tally or Tally()
    source = os.path.join(work, 'traced.asm')
    command = [args.morvanto, rom, '--nasm', '--trace', '-o', source] + \
        (['--labels', labels] if labels else []) + list(extra)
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
    try:
        original, limit = emulate(rom, args.frames)
    except HarnessError as error:
        print('%s: %s' % (name, error))
        return False
    frames = len(original)
    note = ' (%s)' % limit if limit else ''
    if original and original[-1][2]:
        note = ' (it stops at frame %d: %s)' % (frames - 1, original[-1][2])
    lines = parse(text)
    skipped = []
    original_copies = None
    edits = choose_edits(lines, skipped)
    source_lines = text.split('\n')
    banks = sorted({line.section for line in lines if line.code})
    print('%s: %d frames emulated%s; %d edits in %d of the %d banks with code' % (
        name, frames, note, len(edits), len({e.bank for e in edits}), len(banks)))
    for bank in banks:
        missing = [kind for kind in KINDS if not any(e.bank == bank and e.kind == kind for e in edits)]
        if missing:
            print('  %s has no place for: %s' % (bank, ', '.join(missing)))
    if skipped:
        print('  %d candidate places passed over, as an edit there would move what the source keeps as a '
              'number (a known limit):' % len(skipped))
        for why in skipped:
            print('    ' + why)
    tally.skipped += len(skipped)
    ok = True
    for edit in edits:
        tally.made += 1
        why_known = known.get((edit.kind, edit.bank))
        edited_source = os.path.join(work, 'edited.asm')
        with open(edited_source, 'w') as f:
            f.write(apply(source_lines, edit))
        edited_rom = os.path.join(work, 'edited.ws')
        built = run([args.nasm, '-f', 'bin', '-o', edited_rom, edited_source])
        copied = []
        if built.returncode != 0:
            difference = 'nasm: %s' % built.stderr.decode(errors='replace').strip()
        else:
            try:
                edited, edited_limit = emulate(edited_rom, args.frames)
                difference = compare(original, edited, edit)
                if difference is not None and ': RAM at ' in difference:
                    # Run both again with the copies the model keeps: RAM that
                    # differs may be the program's copy of the edited bytes.
                    if original_copies is None:
                        original_copies, _ = emulate(rom, args.frames, copies=True)
                    edited, edited_limit = emulate(edited_rom, args.frames, copies=True, inserted=edit.file_offset)
                    difference = compare(original_copies, edited, edit, copied)
            except HarnessError as error:
                print('  FAIL %s: %s' % (edit.describe(), error))
                tally.failed += 1
                ok = False
                continue
            if difference is None and (edited_limit is None) != (limit is None):
                difference = edited_limit or 'the original aborted, the edited ROM ran on'
        if difference:
            tally.failed += 1
            if why_known:
                tally.known += 1
                print('  FAIL %s: %s\n       known: %s' % (edit.describe(), difference, why_known))
            else:
                print('  FAIL %s: %s' % (edit.describe(), difference))
                ok = False
        else:
            tally.passed += 1
            print('  ok   %s%s' % (edit.describe(), '  (listed as known to fail: that line can go)'
                                   if why_known else ''))
        if copied and not difference:
            counts = [(f, n) for f, n in copied if isinstance(n, int)]
            if counts:
                print('       RAM the program copied from its image across the insertion (the edit\'s own bytes, '
                      'not compared): %s' % ', '.join('%d bytes in frame %d' % (n, f) for f, n in counts[:4]) +
                      (' and %d frames more' % (len(counts) - 4) if len(counts) > 4 else ''))
            for f, why in copied:
                if isinstance(why, str):
                    print('       from frame %d on not compared: the program %s' % (f, why))
                    tally.uncompared += 1
    return ok


def rom_in(folder):
    for pattern in ('*.ws', '*.wsc', '*.bfb', '*.bin'):
        found = sorted(glob.glob(os.path.join(folder, pattern)))
        if found:
            return found[0]
    return None


def read_known(path):
    """{program: {(kind, bank): why}} from lines 'PROGRAM KIND BANK why'."""
    known = {}
    if not path:
        return known
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            fields = line.split(None, 3)
            if len(fields) < 4 or fields[1] not in KINDS:
                raise SystemExit('%s:%d: expected PROGRAM KIND BANK WHY, KIND one of %s' % (
                    path, number, ', '.join(KINDS)))
            known.setdefault(fields[0], {})[(fields[1], fields[2])] = fields[3]
    return known


def real_programs(args):
    """The real programs: one folder each under args.realroms with its ROM
    (and args.txt for options it needs, '@' standing for its folder), as
    the scorer reads them. Exit status 77 (skipped) when there are none."""
    folder = os.environ.get('MORVANTO_REALROMS') or args.realroms
    programs = sorted(p for p in glob.glob(os.path.join(folder, '*')) if os.path.isdir(p) and rom_in(p)) \
        if os.path.isdir(folder) else []
    if not programs:
        print('skipped: no real programs at %s (set MORVANTO_REALROMS to their folder)' % folder)
        return 77
    known = read_known(args.known)
    ok = True
    total = Tally()
    for program in programs:
        name = os.path.basename(program)
        extra = []
        options = os.path.join(program, 'args.txt')
        if os.path.exists(options):
            with open(options) as f:
                extra = [a.replace('@', program + '/') for a in f.read().split()]
        tally = Tally()
        with tempfile.TemporaryDirectory(prefix='morvanto-edit-') as work:
            ok = test_rom(args, rom_in(program), None, work, name, extra, known.get(name), tally) and ok
        print('  %s: %s' % (name, tally.line()))
        for attr in ('made', 'passed', 'failed', 'known', 'skipped', 'uncompared'):
            setattr(total, attr, getattr(total, attr) + getattr(tally, attr))
    print('real programs: %s' % total.line())
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--morvanto', required=True)
    parser.add_argument('--nasm', default=shutil.which('nasm') or 'nasm')
    parser.add_argument('--frames', type=int, default=40)
    parser.add_argument('--realroms', metavar='DIR',
                        help='edit the real programs in DIR (one folder each; MORVANTO_REALROMS, when set, '
                             'names it instead) rather than ROMs named')
    parser.add_argument('--known', metavar='FILE', help='edits of the real programs known to fail, and why')
    parser.add_argument('roms', nargs='*', metavar='ROM[:LABELS]')
    args = parser.parse_args()
    if args.realroms:
        return real_programs(args)
    if not args.roms:
        parser.error('name a ROM or --realroms DIR')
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
