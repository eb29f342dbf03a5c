"""A WonderSwan around Unicorn's 16-bit x86 CPU, as much of one as the edit
test needs: the memory map (RAM, SRAM, the ROM windows and the bank
registers C0, C2, C3), the interrupt controller (base B0, enable B2, status
B4, acknowledge B6) with a VBlank interrupt at the start of every frame, hlt
waiting for it, the keys on B5 and every other port read as a fixed value.

A frame runs until the program halts or has run FRAME_BUDGET instructions.
What the program does in it is recorded: its port writes (port, size, value)
in order and the RAM at the end of the frame.

With copies on, the model also keeps, for every RAM byte, the offset in the
image of the ROM byte it is a copy of: a write of the value the instruction
read from a ROM window just before (a movs, lods / stos, mov al, [rom] /
mov [ram], al), or -1 for anything else (a value computed, pushed, written
by the interrupt). The edit test uses it to tell the program's own copy of
the bytes an edit changed from a pointer that did not move. Given the image
offset of an edit's first inserted byte as well, the model marks the RAM
bytes copied by a run of copies that reads across it (from the byte before
on into the inserted ones: a block copied from in front of the edit, with
the edit in it), and notes the first instruction that reads or runs one of
them: from there on the program runs on its own copy of the edited bytes.
A run is judged when it is made, not by what is left of it in RAM: the
copies one instruction makes one after the other into adjacent RAM from
adjacent image bytes (one rep of a string instruction, cx counting down by
one; or the store of a copy loop), so that RAM the program writes over
afterwards (the copy of the byte before the insertion) does not change what
the run was, and two copies that merely lie side by side are not one.

Run as a program it emulates one ROM in this process and writes one record a
frame to standard output as it goes (so a crash of the emulator keeps the
frames before it):  wsemu.py ROM FRAMES [copies[:INSERTED]]
"""
import array
import ctypes
import marshal
import sys
import zlib

from unicorn import (Uc, UcError, UC_ARCH_X86, UC_MODE_16, UC_HOOK_CODE, UC_HOOK_INSN, UC_HOOK_MEM_READ,
                     UC_HOOK_MEM_WRITE, UC_PROT_ALL)
from unicorn.x86_const import (UC_X86_INS_IN, UC_X86_INS_OUT, UC_X86_REG_AX, UC_X86_REG_CS, UC_X86_REG_CX,
                               UC_X86_REG_DS,
                               UC_X86_REG_ES, UC_X86_REG_FLAGS, UC_X86_REG_IP, UC_X86_REG_SP, UC_X86_REG_SS)

FRAME_BUDGET = 60000      # instructions, about what a 75 Hz frame holds at 3 MHz
RAM_SIZE = 0x10000
BANK = 0x10000
VBLANK = 6                # interrupt index
IF_FLAG = 0x200
TF_FLAG = 0x100

# Fixed values of the ports the model does not keep: in VBlank (line 144), a
# Color console, nothing else pending.
FIXED_PORTS = {0x02: 0x90, 0xA0: 0x02}

# Keys: bit 0-3 of the group selected by bits 4-6 of port B5.
KEY_GROUPS = {0x10: 'y', 0x20: 'x', 0x40: 'b'}
KEY_BITS = {'y1': ('y', 0), 'y2': ('y', 1), 'y3': ('y', 2), 'y4': ('y', 3),
            'x1': ('x', 0), 'x2': ('x', 1), 'x3': ('x', 2), 'x4': ('x', 3),
            'start': ('b', 1), 'a': ('b', 2), 'b': ('b', 3)}


PREFIXES = (0x26, 0x2E, 0x36, 0x3E, 0xF0)   # segment overrides and lock, which may stand before rep


def has_rep(code):
    """Whether the instruction that starts with the bytes `code` has a rep prefix."""
    for byte in code:
        if byte in (0xF2, 0xF3):
            return True
        if byte not in PREFIXES:
            return False
    return False


def default_keys(frame):
    """The scripted input: a few presses spread over the frames, repeating."""
    script = {6: 'start', 7: 'start', 12: 'a', 13: 'a', 18: 'x2', 19: 'x2', 22: 'x3', 24: 'b', 25: 'b', 28: 'x1'}
    key = script.get(frame % 32)
    return {key} if key else set()


class WonderSwan:
    def __init__(self, image, keys=default_keys, copies=False, inserted=None):
        size = 1
        while size < len(image):
            size <<= 1
        self.size = size
        self.rom = b'\xff' * (size - len(image)) + bytes(image)   # padded at its start
        self.keys = keys
        self.uc = Uc(UC_ARCH_X86, UC_MODE_16)
        # The CPU drives 20 address lines: segment:offset past 0xFFFFF wraps
        # to the RAM at 0 (a stack at F400:0000 pushes into 0000:3FFE). One
        # buffer is mapped at both places, so a write above 1 MiB is the
        # write to RAM it is on the console.
        self.ram = ctypes.create_string_buffer(RAM_SIZE)
        self.uc.mem_map_ptr(0, RAM_SIZE, UC_PROT_ALL, ctypes.addressof(self.ram))
        self.uc.mem_map(RAM_SIZE, 0x100000 - RAM_SIZE)
        self.uc.mem_map_ptr(0x100000, RAM_SIZE, UC_PROT_ALL, ctypes.addressof(self.ram))
        self.ports = {}
        self.banks = {0xC0: 0xFF, 0xC2: 0xFF, 0xC3: 0xFF}
        self.base = 0
        self.enable = 0
        self.status = 0
        self.key_select = 0
        self.pressed = set()
        self.writes = []
        self.rom_writes = 0
        self.halted = False
        for region in range(2, 16):
            self.map_region(region)
        self.uc.hook_add(UC_HOOK_INSN, self.on_out, None, 1, 0, UC_X86_INS_OUT)
        self.uc.hook_add(UC_HOOK_INSN, self.on_in, None, 1, 0, UC_X86_INS_IN)
        self.uc.hook_add(UC_HOOK_MEM_WRITE, self.on_rom_write, None, 0x20000, 0xFFFFF)
        self.padding = size - len(image)
        self.copies = None
        self.last_read = None
        self.inserted = inserted
        self.spanning_read = None
        if copies:
            self.copies = array.array('i', [-1]) * RAM_SIZE
            self.run_of = array.array('i', [-1]) * RAM_SIZE   # the run of copies each byte was written in
            self.runs = []          # [lowest image offset, past the highest, reads across the insertion]
            self.open_runs = {}     # write instruction (linear) -> (run, RAM end, image end, cx, RAM start, image start)
            self.rep = {}           # write instruction in ROM (image offset) -> whether it has a rep prefix
            self.spanning = bytearray(RAM_SIZE)   # written by a run that reads across the insertion
            self.used = bytearray(RAM_SIZE)       # of those, the ones a read of stops the comparison
            self.uc.hook_add(UC_HOOK_MEM_READ, self.on_rom_read, None, 0x20000, 0xFFFFF)
            self.uc.hook_add(UC_HOOK_MEM_WRITE, self.on_ram_write, None, 0, RAM_SIZE - 1)
            self.uc.hook_add(UC_HOOK_MEM_WRITE, self.on_ram_write, None, 0x100000, 0x100000 + RAM_SIZE - 1)
            if inserted is not None:
                for base in (0, 0x100000):
                    self.uc.hook_add(UC_HOOK_MEM_READ, self.on_ram_read, None, base, base + RAM_SIZE - 1)
                    self.uc.hook_add(UC_HOOK_CODE, self.on_ram_code, None, base, base + RAM_SIZE - 1)
        uc = self.uc
        for reg in (UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS, UC_X86_REG_AX):
            uc.reg_write(reg, 0)
        uc.reg_write(UC_X86_REG_SP, 0x2000)
        uc.reg_write(UC_X86_REG_CS, 0xFFFF)
        uc.reg_write(UC_X86_REG_IP, 0)
        uc.reg_write(UC_X86_REG_FLAGS, 0x0002)

    def bank_bytes(self, rom_offset):
        """The 64 KiB the ROM shows from `rom_offset` on (modulo its size)."""
        start = rom_offset % self.size
        if self.size >= BANK:
            return self.rom[start:start + BANK]
        tiled = self.rom * (BANK // self.size)
        return tiled

    def map_region(self, region):
        if region == 2:
            offset = self.banks[0xC2] << 16
        elif region == 3:
            offset = self.banks[0xC3] << 16
        else:
            offset = (self.banks[0xC0] << 20) | (region << 16)
        self.mapping_write(region << 16, self.bank_bytes(offset))

    def image_offset(self, linear):
        """The offset in the image of the ROM byte at `linear` (-1 in the padding)."""
        region = linear >> 16
        if region == 2:
            offset = (self.banks[0xC2] << 16) | (linear & 0xFFFF)
        elif region == 3:
            offset = (self.banks[0xC3] << 16) | (linear & 0xFFFF)
        else:
            offset = (self.banks[0xC0] << 20) | linear
        offset = offset % self.size - self.padding
        return offset if offset >= 0 else -1

    def on_rom_read(self, uc, access, address, size, value, data):
        self.last_read = (address, size, self.image_offset(address))

    def on_ram_write(self, uc, access, address, size, value, data):
        read, self.last_read = self.last_read, None
        at = address & 0xFFFF
        source = -1
        if read is not None and read[1] == size and read[2] >= 0 and \
                int.from_bytes(uc.mem_read(read[0], size), 'little') == value & ((1 << (8 * size)) - 1):
            source = read[2]
        if source < 0:
            for k in range(size):
                here = (at + k) & 0xFFFF
                self.copies[here] = -1
                self.run_of[here] = -1
                self.spanning[here] = self.used[here] = 0
            return
        run = self.copy_run(uc, at, source, size)
        for k in range(size):
            here = (at + k) & 0xFFFF
            self.copies[here] = source + k
            self.run_of[here] = run
            self.spanning[here] = self.used[here] = self.runs[run][2]

    def copy_run(self, uc, at, source, size):
        """The run of copies the write of `size` bytes at RAM `at`, a copy of
        image offset `source`, is part of: the one before made by the same
        instruction when it wrote the RAM bytes next to these (either way)
        from the image bytes next to these, and, for a string instruction
        with a rep prefix, one count of cx before (the same rep); else a new
        run. A run that comes to take in the byte before the inserted ones
        and the first of them reads across the insertion: all its RAM bytes
        (those not written since) are marked then, as the program's copy of
        the edited image. A read of one stops the comparison when it was
        written after the run came to read across the insertion, or is a
        copy of the inserted bytes or of the ones after (a copy made
        backwards): what a run copied before it reached the insertion the
        program may use as it would the original's (its own stack)."""
        cs, ip = uc.reg_read(UC_X86_REG_CS), uc.reg_read(UC_X86_REG_IP)
        where = self.linear(cs, ip)
        cx = uc.reg_read(UC_X86_REG_CX)
        key = self.image_offset(where) if where >= 0x20000 else None   # ROM code does not change
        rep = self.rep.get(key) if key is not None else None
        if rep is None:
            rep = has_rep(uc.mem_read(where, 4))
            if key is not None:
                self.rep[key] = rep
        last = self.open_runs.get(where)
        run = None
        if last is not None and (not rep or cx == (last[3] - 1) & 0xFFFF):
            number, ram_end, image_end, _, ram_start, image_start = last
            if at == ram_end and source == image_end:
                run, ram_start, image_start = number, ram_start, image_start
                ram_end, image_end = (at + size) & 0xFFFF, source + size
            elif (at + size) & 0xFFFF == ram_start and source + size == image_start:
                run, ram_start, image_start = number, at, source
        if run is None:
            run = len(self.runs)
            self.runs.append([source, source + size, False])
            ram_start, ram_end, image_start, image_end = at, (at + size) & 0xFFFF, source, source + size
        self.open_runs[where] = (run, ram_end, image_end, cx, ram_start, image_start)
        entry = self.runs[run]
        entry[0], entry[1] = min(entry[0], source), max(entry[1], source + size)
        if not entry[2] and self.inserted is not None and entry[0] < self.inserted < entry[1]:
            entry[2] = True
            here = ram_start
            while here != ram_end:
                if self.run_of[here] == run:
                    self.spanning[here] = 1
                    self.used[here] = self.copies[here] >= self.inserted
                here = (here + 1) & 0xFFFF
        return run

    def on_ram_read(self, uc, access, address, size, value, data):
        if self.spanning_read is None and any(self.used[(address + k) & 0xFFFF] for k in range(size)):
            cs, ip = uc.reg_read(UC_X86_REG_CS), uc.reg_read(UC_X86_REG_IP)
            self.spanning_read = 'reads RAM %04X, its copy of the edited bytes, at %04X:%04X' % (
                address & 0xFFFF, cs, ip)

    def on_ram_code(self, uc, address, size, data):
        if self.spanning_read is None and any(self.used[(address + k) & 0xFFFF] for k in range(size)):
            self.spanning_read = 'runs RAM %04X, its copy of the edited bytes' % (address & 0xFFFF)

    def forget_copies(self, linear, size):
        """RAM the model writes itself (not through the CPU): no longer a copy."""
        if self.copies is not None:
            for k in range(size):
                self.copies[(linear + k) & 0xFFFF] = -1
                self.run_of[(linear + k) & 0xFFFF] = -1
                self.spanning[(linear + k) & 0xFFFF] = self.used[(linear + k) & 0xFFFF] = 0

    def mapping_write(self, address, data):
        self._mapping = True
        self.uc.mem_write(address, data)
        self._mapping = False

    _mapping = False

    def on_rom_write(self, uc, access, address, size, value, data):
        if not self._mapping:
            self.rom_writes += 1

    def port_write(self, port, value):
        self.ports[port] = value
        if port == 0xB0:
            self.base = value
        elif port == 0xB2:
            self.enable = value
            self.status &= value
        elif port == 0xB6:
            self.status &= ~value & 0xFF
        elif port == 0xB5:
            self.key_select = value & 0x70
        elif port in self.banks:
            if self.banks[port] != value:
                self.banks[port] = value
                for region in ((2,) if port == 0xC2 else (3,) if port == 0xC3 else range(4, 16)):
                    self.map_region(region)

    def port_read(self, port):
        if port == 0xB0:
            return self.base
        if port == 0xB2:
            return self.enable
        if port == 0xB4:
            return self.status
        if port == 0xB5:
            value = self.key_select
            for select, group in KEY_GROUPS.items():
                if self.key_select & select:
                    for key in self.pressed:
                        g, bit = KEY_BITS[key]
                        if g == group:
                            value |= 1 << bit
            return value
        if port in self.banks:
            return self.banks[port]
        return FIXED_PORTS.get(port, 0)

    def on_out(self, uc, port, size, value, data):
        self.writes.append((port, size, value))
        self.port_write(port, value & 0xFF)
        if size == 2:
            self.port_write((port + 1) & 0xFFFF, (value >> 8) & 0xFF)

    def on_in(self, uc, port, size, data):
        value = self.port_read(port)
        if size == 2:
            value |= self.port_read((port + 1) & 0xFFFF) << 8
        return value

    def linear(self, segment, offset):
        return ((segment << 4) + offset) & 0xFFFFF

    def interrupt(self, index):
        """The hardware interrupt `index` taken, when enabled; True if taken."""
        uc = self.uc
        flags = uc.reg_read(UC_X86_REG_FLAGS)
        if not (self.enable & (1 << index)) or not (flags & IF_FLAG):
            return False
        self.status |= 1 << index
        cs, ip = uc.reg_read(UC_X86_REG_CS), uc.reg_read(UC_X86_REG_IP)
        ss, sp = uc.reg_read(UC_X86_REG_SS), uc.reg_read(UC_X86_REG_SP)
        for word in (flags, cs, ip):
            sp = (sp - 2) & 0xFFFF
            uc.mem_write(self.linear(ss, sp), (word & 0xFFFF).to_bytes(2, 'little'))
            self.forget_copies(self.linear(ss, sp), 2)
        uc.reg_write(UC_X86_REG_SP, sp)
        uc.reg_write(UC_X86_REG_FLAGS, flags & ~(IF_FLAG | TF_FLAG))
        vector = ((self.base + index) & 0xFF) * 4
        entry = uc.mem_read(vector, 4)
        uc.reg_write(UC_X86_REG_CS, entry[2] | (entry[3] << 8))
        uc.reg_write(UC_X86_REG_IP, entry[0] | (entry[1] << 8))
        self.halted = False
        return True

    def frame(self, number):
        """Runs one frame; returns (port writes, RAM, why it stopped or None)."""
        uc = self.uc
        self.writes = []
        self.pressed = self.keys(number)
        if number > 0:
            taken = self.interrupt(VBLANK)
            if self.halted and not taken:
                return self.writes, bytes(uc.mem_read(0, RAM_SIZE)), 'halted with the VBlank interrupt off'
        stop = None
        if not self.halted:
            cs, ip = uc.reg_read(UC_X86_REG_CS), uc.reg_read(UC_X86_REG_IP)
            start = self.linear(cs, ip)
            try:
                uc.emu_start(start, 0x200000, 0, FRAME_BUDGET)
            except UcError as error:
                cs, ip = uc.reg_read(UC_X86_REG_CS), uc.reg_read(UC_X86_REG_IP)
                stop = 'emulation error at %04X:%04X: %s' % (cs, ip, error)
            if stop is None:
                cs, ip = uc.reg_read(UC_X86_REG_CS), uc.reg_read(UC_X86_REG_IP)
                if uc.mem_read(self.linear(cs, (ip - 1) & 0xFFFF), 1) == b'\xf4':
                    self.halted = True
        return self.writes, bytes(uc.mem_read(0, RAM_SIZE)), stop


def main():
    rom_path, frames = sys.argv[1], int(sys.argv[2])
    option = sys.argv[3] if len(sys.argv) > 3 else ''
    copies = option.split(':')[0] == 'copies'
    inserted = int(option.split(':')[1]) if copies and ':' in option else None
    with open(rom_path, 'rb') as f:
        image = f.read()
    machine = WonderSwan(image, copies=copies, inserted=inserted)
    out = sys.stdout.buffer
    for number in range(frames):
        writes, ram, stop = machine.frame(number)
        sources = zlib.compress(machine.copies.tobytes(), 1) if copies else None
        spanning = zlib.compress(bytes(machine.spanning), 1) if copies else None
        record = marshal.dumps((number, writes, zlib.compress(ram, 1), stop, machine.rom_writes, sources,
                                spanning, machine.spanning_read))
        machine.spanning_read = None
        out.write(len(record).to_bytes(4, 'little') + record)
        out.flush()
        if stop:
            break


if __name__ == '__main__':
    main()
