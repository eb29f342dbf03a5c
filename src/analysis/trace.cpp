/*
 * Traces code through a ROM image from queued entry points, recording per byte whether it starts
 * or continues an instruction, what label names it, and where paths end or go astray.
 * Tracer::follow walks one path instruction by instruction. It carries its own copy of the known
 * bank register writes and a value tracker, and it passes each instruction to helpers. Those
 * helpers record bank writes, ROM-to-RAM copies, interrupt vector stores, code addresses held in
 * values, and range checks before jb/jbe; they also probe a called routine one level deep, and
 * they push or guess new entries. While a guess is traced (tentative_), anything that would make a
 * sure path suspect fails the whole guess instead. The remaining functions answer queries on the
 * finished TraceResult: merged caller lists, label lookup by file offset or linear address, and
 * stepping through declared data ranges.
 */
#include "analysis/trace.h"

#include <algorithm>

#include "analysis/decoded.h"
#include "analysis/tracer.h"

namespace morvanto::analysis {
namespace tracing {

// Names a target as a label of at least `kind` and returns its key. The key is the file offset
// when the target maps into the ROM under the given bank writes; otherwise it is outsideKey ORed
// with the 20-bit linear address. A target that maps to file 0x1234 gives key 0x1234. With a
// caller, one (key, caller) pair is appended to calls_ per call, repeats included.
std::uint32_t Tracer::addLabel(CpuAddress target, LabelKind kind, const CpuAddress* caller, const BankWrites& banks) {
    const auto file = fileOf(target, banks);
    std::uint32_t key;
    if (file) {
        const std::uint8_t flags = out_.flags[*file];
        // The label kind lives in the flag byte under LabelMask; kinds compare as numbers, so a
        // name only rises in strength and a weaker kind never replaces a stronger one.
        const auto old = static_cast<std::uint8_t>((flags & LabelMask) >> LabelShift);
        if (static_cast<std::uint8_t>(kind) > old)
            setFlags(*file,
                     static_cast<std::uint8_t>((flags & ~LabelMask) | (static_cast<unsigned>(kind) << LabelShift)));
        // Only a byte without HasAddress gets its CPU address recorded through reached.
        if (!(flags & HasAddress)) reached(*file, target, banks);
        key = *file;
    } else {
        // During a guess, the outside entry is logged as it stood before this call, or as nullopt
        // when it did not yet exist, before operator[] below creates or changes it.
        if (tentative_) {
            const auto it = outside_.find(target.linear());
            outsideLog_.emplace_back(target.linear(), it == outside_.end() ? std::nullopt
                                                                           : std::optional<OutsideLabel>(it->second));
        }
        OutsideLabel& label = outside_[target.linear()];
        // A fresh entry has kind None, so only the first segment:offset seen for this linear
        // address is kept; other spellings of the same address do not replace it.
        if (label.kind == LabelKind::None) label.address = target;
        label.kind = std::max(label.kind, kind);
        key = outsideKey | target.linear();
    }
    if (caller != nullptr) calls_.emplace_back(key, *caller);
    return key;
}

// out to a bank port: the value the path wrote, when the value tracker
// knows it (a constant moved into al or ax, copied, popped, ...).
void Tracer::bankWrite(const Instruction& insn, const Values& values, BankWrites& banks) const {
    // E6/E7 are out imm8 with al/ax, and EE/EF are out dx with al/ax.
    const unsigned op = insn.opcode;
    if (insn.status != DecodeStatus::Ok || !(op == 0xE6 || op == 0xE7 || op == 0xEE || op == 0xEF)) return;
    std::uint16_t port;
    if (op == 0xE6 || op == 0xE7) {
        port = static_cast<std::uint16_t>(insn.operands[0].imm.value & 0xFF);
    } else {
        // Register 2 is dx, the port of the EE/EF forms.
        if (!values.reg16(2, port)) {
            banks = {};  // a port the trace does not know may be any bank register
            return;
        }
    }
    // A word out writes al to the port and ah (register 4 of the 8-bit set) to port + 1. For
    // example, out 0xC1, ax with al 2 and ah 3 sets port C1 to 2 and C2 to 3, when both are bank
    // ports.
    const unsigned width = (op == 0xE7 || op == 0xEF) ? 2 : 1;
    for (unsigned k = 0; k < width; ++k) {
        const auto p = static_cast<std::uint16_t>(port + k);
        if (!map_.isBankPort(p)) continue;
        std::uint8_t value;
        // An unknown value forgets the port, so later address mapping does not use an earlier
        // value the port no longer holds.
        if (values.reg8(k == 0 ? 0 : 4, value)) banks.set(p, value);
        else banks.forget(p);
    }
}


// Follows one queued item along a straight line until a jump, return, known code, or something
// suspect ends it. Branch targets are pushed or guessed along the way. Every byte of a decoded
// instruction is checked against declared data and notcode before any flag is set.
void Tracer::follow(const Item& item) {
    // `start` keeps the item's bank writes unchanged, so the path's start can still be mapped as
    // it was when a suspect is recorded later.
    const BankWrites start = banks_[item.banks];
    BankWrites banks = start;
    PathHistory history;
    std::uint16_t ip = item.address.offset;
    const std::uint16_t cs = item.address.segment;
    const std::uint32_t size = static_cast<std::uint32_t>(in_.romSize);
    // Counts instructions since the last undefined encoding, saturating at 0xFF. During a guess it
    // is compared with undefinedSpacing.
    std::uint8_t sinceUndefined = static_cast<std::uint8_t>(item.sinceUndefined);
    Values values(cs);
    VectorHalves halves;
    Instruction insn;
    // A sure path ends marked suspect; a guess fails whole.
    auto suspect = [&](std::uint32_t file, const char* reason) {
        if (tentative_) {
            fail();
            return;
        }
        // The lambda captures ip by reference, so the address recorded is that of the instruction
        // being looked at when the suspect is raised.
        out_.suspects.push_back({item.pathStart, CpuAddress{cs, ip}, file, reason});
        const auto startFile = fileOf(item.pathStart, start);
        // The start of a suspect path is also collected when it maps into the ROM.
        if (startFile) suspectStarts_.push_back(*startFile);
    };
    std::uint32_t lastFile = 0;
    bool afterHalt = false;
    int pathCopy = -1;  // the last ROM range this path copied to RAM (copies_)
    // `first` is true only on the first pass, so an item whose own address is outside the ROM
    // returns without a suspect.
    for (bool first = true;; first = false) {
        const CpuAddress here{cs, ip};
        const auto mapped = locate(here.linear(), banks);
        if (!mapped || mapped->fileOffset >= size || mapped->run == 0) {
            // A target outside the ROM is named, not followed; a path that
            // falls out of it (into RAM, SRAM or the padding) is suspect.
            if (!first && !afterHalt) suspect(lastFile, "runs out of the ROM");
            return;
        }
        const std::uint32_t file = mapped->fileOffset;
        lastFile = file;
        const std::uint8_t flags = out_.flags[file];
        // A byte already traced as an instruction start or alternate start ends the path. This is
        // what stops a path that joins listed code, and it keeps loops from being traced twice.
        if ((flags & CodeMask) == CodeStart || (flags & AlternateStart)) return;
        if (flags & DeclaredData) {
            if (!afterHalt) suspect(file, dataReason(file));
            return;
        }
        if (notCode(file)) {
            if (!afterHalt) suspect(file, "runs into bytes a label file marks notcode");
            return;
        }
        // A guess that reaches a byte the trace named as data (read through
        // cs) is data read as code.
        if (tentative_ && static_cast<LabelKind>((flags & LabelMask) >> LabelShift) == LabelKind::Data &&
            !(flags & CodeMask)) {
            fail();
            return;
        }
        if (erased(file)) {
            if (!afterHalt) suspect(file, "runs into erased bytes");
            return;
        }
        // Only this many bytes are handed to the decoder; an instruction that needs more comes
        // back Truncated.
        const std::size_t available = contiguousBytes(here, file, mapped->run, banks);
        decoder_.decode(std::uint64_t{cs} << 4, ip, in_.rom + file, available, insn);
        markAbsentOperands(insn);
        // After hlt an interrupt wakes the CPU, which runs the next
        // instruction: the frame's work, or a jump back into the wait. What
        // the CPU could not run there (filler, an undefined encoding, the
        // end of the ROM) is where the program ends, not a suspect path.
        if (afterHalt && insn.status != DecodeStatus::Ok) return;
        if (insn.status == DecodeStatus::Truncated || insn.status == DecodeStatus::TableError || insn.length == 0) {
            // The CPU would fetch the rest from the next addresses: offset 0
            // of the segment, another bank, or no ROM at all. Such bytes are
            // not one piece of the image, and no program is built that way.
            const std::uint32_t next = std::uint32_t{ip} + static_cast<std::uint32_t>(available);
            const char* reason =
                next > 0xFFFF ? "an instruction crosses the end of its segment (the offset would wrap to 0000)"
                : fileOf(CpuAddress{cs, static_cast<std::uint16_t>(next)}, banks)
                    ? "an instruction crosses the edge of a ROM window into another bank"
                    : "an instruction runs out of the ROM";
            suspect(file, reason);
            return;
        }
        // A decoded instruction after hlt is ordinary code again, so later bad bytes are suspect
        // once more.
        afterHalt = false;
        const std::uint32_t length = insn.length;
        bool overlaps = false;
        // Every byte of the instruction is checked. A CodeMask bit in any of them means this
        // decoding is out of step with instructions already listed.
        for (std::uint32_t k = 0; k < length; ++k) {
            const std::uint8_t f = out_.flags[file + k];
            if (f & DeclaredData) {
                suspect(file, dataReason(file + k));
                return;
            }
            if (notCode(file + k)) {
                suspect(file, "runs into bytes a label file marks notcode");
                return;
            }
            if (f & CodeMask) overlaps = true;
        }
        // In a guess, an undefined encoding is allowed only with tolerateUndefined_ on a V30MZ,
        // and only when at least undefinedSpacing instructions have passed since the previous one.
        const bool undefined = insn.status == DecodeStatus::Undefined;
        if (tentative_ && (overlaps || (undefined && (!tolerateUndefined_ || in_.cpu != CpuMode::V30MZ ||
                                                      sinceUndefined < undefinedSpacing)))) {
            // Out of step with listed code, or data read as code.
            fail();
            return;
        }
        // An overlapping decode is kept as an alternate start only: its body bytes are not marked
        // and it is not counted, so the first decoding stays the listed one.
        if (overlaps) {
            addFlags(file, AlternateStart);
            out_.alternates.push_back({file, here, length});
        } else {
            addFlags(file, CodeStart);
            if (!(flags & HasAddress)) reached(file, here, banks);
            for (std::uint32_t k = 1; k < length; ++k) addFlags(file + k, CodeBody);
            ++out_.instructionCount;
        }
        // Saturates at 255 so a long run of instructions does not wrap back to a small count.
        if (sinceUndefined < 0xFF) ++sinceUndefined;
        if (undefined) {
            if (!overlaps) addFlags(file, Undefined);
            if (tentative_) {
                // Restarting the count means a second undefined encoding within undefinedSpacing
                // instructions fails the guess.
                sinceUndefined = 0;  // the V30MZ runs it and goes on
            } else if (in_.cpu == CpuMode::V30MZ && !overlaps) {
                // The V30MZ runs it and goes on: the rest of the path is
                // kept if it proves itself; else the path ends here, suspect.
                Guess rest;
                // The rest starts right after the undefined instruction; ip + length wraps at 16
                // bits, as the CPU would.
                rest.entry = CpuAddress{cs, static_cast<std::uint16_t>(ip + length)};
                rest.kind = LabelKind::None;
                rest.banks = banks;
                rest.afterUndefined = true;
                // If the guess is dropped, this suspect is what gets recorded for the sure path.
                rest.suspectWhenDropped = SuspectPath{item.pathStart, here, file, "an undefined encoding"};
                rest.suspectStart = fileOf(item.pathStart, start);
                guess(std::move(rest));
                // The sure path stops here; the code after the undefined encoding is traced only
                // as the guess.
                return;
            } else {
                suspect(file, "an undefined encoding");
                return;
            }
        }

        // A CS-relative memory operand with a 16-bit displacement names data
        // in this segment (a table read with cs:[bx+table], a constant).
        for (int k = 0; k < insn.operandCount; ++k) {
            // Base and index registers are allowed, so cs:[bx+table] names the table start, taken
            // from the 16-bit displacement.
            const Operand& op = insn.operands[k];
            if (op.kind == OperandKind::Memory && op.mem.segment == SegCS && op.mem.addressSize == 2 &&
                op.mem.displacementSize == 2)
                addLabel(CpuAddress{cs, static_cast<std::uint16_t>(op.mem.displacement)}, LabelKind::Data, nullptr,
                         banks);
        }

        // The immediate target of a branch, if any.
        std::optional<CpuAddress> target;
        // The last branch or far-pointer operand wins. Offsets above 0xFFFF are not taken as
        // targets.
        if (!insn.flow.indirect) {
            for (int k = 0; k < insn.operandCount; ++k) {
                const Operand& op = insn.operands[k];
                if (op.kind == OperandKind::Branch && op.branch.targetOffset <= 0xFFFF)
                    target = CpuAddress{cs, static_cast<std::uint16_t>(op.branch.targetOffset)};
                else if (op.kind == OperandKind::FarPointer && op.far.offset <= 0xFFFF)
                    target = CpuAddress{op.far.segment, static_cast<std::uint16_t>(op.far.offset)};
            }
        }
        // Records targets that the path's bank writes map differently from the default mapping. If
        // the switched place is file 0x8000 and the usual one is 0x18000, the pair is (file,
        // 0x8000). If only the usual place maps, the pair is switchedOutside ORed with the linear
        // address. Nothing is recorded when both agree or neither maps.
        if (target && (banks.count != 0 || activeCopy_ >= 0) && !overlaps) {
            // Where the run's bank registers would not take it: the listing
            // asks. A switched bank can show the padding (or no ROM) where the
            // run's registers show a ROM byte: that place is outside the ROM.
            // In code copied to RAM, a place in the copy is its ROM byte.
            const auto switched = fileOf(*target, banks);
            const auto usualPlace = map_.locate(target->linear());
            const std::optional<std::uint32_t> usual =
                usualPlace && usualPlace->fileOffset < in_.romSize ? std::optional<std::uint32_t>(usualPlace->fileOffset)
                                                                   : std::nullopt;
            if (switched != usual && (switched || usual))
                out_.switchedTargets.emplace_back(
                    file, switched ? *switched : TraceResult::switchedOutside | target->linear());
        }
        // An overlapping decode has no side effects here; only bank writes and value stepping
        // below still apply to it.
        if (!overlaps) {
            vectorStore(insn, values, here, halves, banks);
            codeValues(insn, values, here, file, banks);
            if (insn.flow.kind == FlowKind::Call && target && !insn.flow.far && !insn.flow.indirect)
                probeCallee(*target, values, here, banks);
            // An out al to the interrupt base port, with al known, sets the vector base.
            if (in_.interrupts != nullptr && (insn.opcode == 0xE6 || insn.opcode == 0xE7) &&
                insn.status == DecodeStatus::Ok && (insn.operands[0].imm.value & 0xFF) == in_.interrupts->basePort) {
                std::uint8_t base;
                if (values.reg8(0, base)) vectorBase_ = base;
            }
        }
        bankWrite(insn, values, banks);
        // 0x72 is jb and 0x76 is jbe. history has not yet been given this instruction, so
        // entryBound sees the one before it.
        if (!overlaps && insn.status == DecodeStatus::Ok && target && (insn.opcode == 0x72 || insn.opcode == 0x76))
            entryBound(insn, *target, here, banks, history);
        if (!overlaps) recordCopy(insn, values, here, banks, pathCopy);
        // The value tracker steps with ip still at this instruction, before ip advances below.
        values.step(insn, ip);
        // Loads of ds: mov ds, r/m (8E with ds as destination), pop ds (1F) and lds (C5).
        if (!overlaps && insn.status == DecodeStatus::Ok &&
            ((insn.opcode == 0x8E && insn.operands[0].kind == OperandKind::Register &&
              insn.operands[0].reg.cls == RegisterClass::Segment && insn.operands[0].reg.number == SegDS) ||
             insn.opcode == 0x1F || insn.opcode == 0xC5)) {
            std::uint16_t ds;
            const bool known = values.segment(SegDS, ds);
            // dsLoads_ is shared by all paths. It keeps a single value only while every load seen
            // leaves ds known and equal to the first load; anything else sets many.
            if (!known) dsLoads_.many = true;
            else if (!dsLoads_.seen) dsLoads_.value = ds, dsLoads_.at = here;
            else if (dsLoads_.value != ds) dsLoads_.many = true;
            dsLoads_.seen = true;
        }
        // Added after entryBound and before tableUse, so tableUse sees this transfer as the latest
        // step.
        history.add(file, here);
        // Indirect jumps, calls and returns, plus plain near ret (C3), go to tableUse.
        if (!overlaps && (insn.flow.indirect || insn.opcode == 0xC3) &&
            (insn.flow.kind == FlowKind::Jump || insn.flow.kind == FlowKind::Call || insn.flow.kind == FlowKind::Return))
            tableUse(history, insn, file, banks, values);

        // A branch into the copy the path made runs the copied ROM bytes:
        // a guess, traced at the RAM addresses.
        auto go = [&](LabelKind kind, const CpuAddress* caller) {
            // copyHolding only looks at copies this path has made. Without one, the target is
            // pushed as an ordinary item.
            const int copy = overlaps ? -1 : copyHolding(pathCopy, *target, banks);
            if (copy < 0) return push(*target, kind, caller, banks, true);
            const Copy& c = copies_[static_cast<std::size_t>(copy)];
            // The ROM byte behind the target. A copy to linear 0x20000 from file 0x1000, with a
            // target at 0x20010, gives entryFile 0x1010.
            const std::uint32_t entryFile = c.file + (target->linear() - c.dest);
            Guess g;
            g.entry = *target;
            g.kind = kind;
            g.how = "copied to RAM at " + formatAddress(*target) + " from " + formatAddress(map_.cpuAddress(entryFile)) +
                    " by rep " + (c.words ? "movsw" : "movsb") + " at " + formatAddress(c.at) + " (" +
                    std::to_string(c.length) + " bytes from " + formatAddress(c.source) + " to " +
                    formatAddress(c.destAddress) + ")";
            if (caller != nullptr) g.caller = *caller;
            g.banks = banks;
            g.site = file;
            g.copy = copy;
            guess(std::move(g));
        };
        bool goesOn = true;
        switch (insn.flow.kind) {
        case FlowKind::FallThrough:
        case FlowKind::SoftwareInterrupt: break;
        case FlowKind::Call: {
            // A caller in a switched bank is named as the listing shows it.
            const CpuAddress caller = banks.count != 0 && fileOf(here) != file ? map_.cpuAddress(file) : here;
            if (target) go(LabelKind::Sub, &caller);
            if (!overlaps) unfollowed(insn, file, here, target, banks);
            // An indirect call through cs:[disp16] records the table's file offset with the
            // caller.
            if (insn.flow.indirect && !overlaps)
                for (int k = 0; k < insn.operandCount; ++k) {
                    const Operand& op = insn.operands[k];
                    if (op.kind != OperandKind::Memory || op.mem.segment != SegCS || op.mem.addressSize != 2 ||
                        op.mem.displacementSize != 2)
                        continue;
                    const auto table = fileOf(CpuAddress{cs, static_cast<std::uint16_t>(op.mem.displacement)}, banks);
                    if (table) tableCalls_.emplace_back(*table, caller);
                }
            break;
        }
        case FlowKind::ConditionalJump:
        case FlowKind::Loop:
            // Conditional jumps and loops queue the target and still fall through.
            if (target) go(LabelKind::Loc, nullptr);
            break;
        case FlowKind::Jump:
            if (target) go(LabelKind::Loc, nullptr);
            if (!overlaps) unfollowed(insn, file, here, target, banks);
            // An unconditional jump queues its target, and the path ends.
            goesOn = false;
            break;
        // The path goes on after hlt, but afterHalt lets it end silently on bytes the CPU could
        // not run.
        case FlowKind::Halt: afterHalt = true; break;
        case FlowKind::Return:
        case FlowKind::InterruptReturn: goesOn = false; break;
        }
        if (!goesOn) return;
        // ip wraps within the 64 KiB segment; cs never changes on a path.
        ip = static_cast<std::uint16_t>(ip + length);
    }
}

// Records a path end for a transfer the trace does not follow: a direct target outside the ROM, or
// an indirect one.
void Tracer::unfollowed(const Instruction& insn, std::uint32_t file, CpuAddress here, std::optional<CpuAddress> target,
                        const BankWrites& banks) {
    if (insn.status != DecodeStatus::Ok) return;
    if (!insn.flow.indirect) {
        // A direct target that maps into the ROM under these banks is followed elsewhere and needs
        // no path end.
        if (!target || fileOf(*target, banks)) return;  // (a copy being traced holds it)
        out_.pathEnds.push_back({file, here,
                                 std::string(insn.flow.kind == FlowKind::Call ? "call " : "jmp ") +
                                     (insn.flow.far ? "far " : "") + formatAddress(*target) +
                                     ", outside the ROM: not followed"});
        return;
    }
    const Operand& op = insn.operands[0];
    // Jumps through cs-relative 16-bit memory, either with a 16-bit displacement or with no base
    // and no index register.
    if (insn.operandCount > 0 && op.kind == OperandKind::Memory && op.mem.segment == SegCS &&
        op.mem.addressSize == 2 &&
        (op.mem.displacementSize == 2 || (op.mem.base.cls == RegisterClass::None && op.mem.index.cls == RegisterClass::None))) {
        // Through a table a label file declares: its entries are followed.
        const auto table = fileOf(CpuAddress{here.segment, static_cast<std::uint16_t>(op.mem.displacement)}, banks);
        if (table) {
            // The search needs ranges sorted by first. upper_bound gives the first range starting
            // after the table, so the one before it holds the table when its last reaches it. For
            // example, a Ptr16 range 0x100-0x1FF holds a table at 0x180, and no path end is
            // written.
            const auto it = std::upper_bound(out_.ranges.begin(), out_.ranges.end(), *table,
                                             [](std::uint32_t f, const DeclaredRange& r) { return f < r.first; });
            if (it != out_.ranges.begin() && (it - 1)->last >= *table &&
                ((it - 1)->kind == RangeKind::Ptr16 || (it - 1)->kind == RangeKind::Ptr32))
                return;
        }
    }
    out_.pathEnds.push_back({file, here, transferText(insn) + ", target unknown"});
}

// rep movsb / rep movsw with ds:si in the ROM, es:di outside it and cx
// known, counting up: a copy of ROM bytes to RAM.
void Tracer::recordCopy(const Instruction& insn, const Values& values, CpuAddress here, const BankWrites& banks,
                        int& pathCopy) {
    // A4 is movsb and A5 is movsw. A rep prefix is required, and a copy with the direction flag
    // set is skipped.
    if (insn.status != DecodeStatus::Ok || (insn.opcode != 0xA4 && insn.opcode != 0xA5) ||
        insn.prefixes.repeat == 0 || values.directionDown())
        return;
    // A segment override on the si operand (base register 6) replaces ds as the source segment.
    unsigned sourceSegment = SegDS;
    for (int k = 0; k < insn.operandCount; ++k) {
        const Operand& op = insn.operands[k];
        if (op.kind == OperandKind::Memory && op.mem.base.cls == RegisterClass::Gpr16 && op.mem.base.number == 6)
            sourceSegment = op.mem.segment;
    }
    std::uint16_t ds, si, es, di, cx;
    // Every address part and the count must be known. A count of 0 copies nothing.
    if (!values.segment(sourceSegment, ds) || !values.reg16(6, si) || !values.segment(SegES, es) ||
        !values.reg16(7, di) || !values.reg16(1, cx) || cx == 0)
        return;
    const bool words = insn.opcode == 0xA5;
    // The count is in units: cx 0x100 with movsw is 0x200 bytes.
    const std::uint32_t length = std::uint32_t{cx} * (words ? 2 : 1);
    // Neither si nor di may wrap past FFFF during the copy.
    if (std::uint32_t{si} + length > 0x10000 || std::uint32_t{di} + length > 0x10000) return;
    const CpuAddress source{ds, si}, dest{es, di};
    const auto from = map_.locateWith(source.linear(), banks);
    // The source must lie in one mapped run and inside the ROM file.
    if (!from || from->run < length || from->fileOffset + std::uint64_t{length} > in_.romSize) return;
    const std::uint32_t destLinear = dest.linear();
    // The destination must end below 1 MiB, and both its first and last bytes must map to no ROM
    // byte.
    if (destLinear + length > 0x100000 || map_.locateWith(destLinear, banks) ||
        map_.locateWith(destLinear + length - 1, banks))
        return;
    Copy copy;
    copy.dest = destLinear;
    copy.file = from->fileOffset;
    copy.length = length;
    copy.destAddress = dest;
    copy.source = source;
    copy.at = here;
    copy.words = words;
    copies_.push_back(copy);
    // copies_ is shared by all paths, so the index stays valid as later copies are appended.
    pathCopy = static_cast<int>(copies_.size() - 1);
}

// cmp REG, N right before jb or jbe: where the branch goes, REG < N or <= N.
void Tracer::entryBound(const Instruction& insn, CpuAddress target, CpuAddress here, const BankWrites& banks,
                        const PathHistory& history) {
    // With no earlier step, there is no cmp to look at.
    if (history.size() == 0) return;
    const auto file = fileOf(target, banks);
    // The first bound found for a target is kept; later ones are ignored.
    if (!file || entryBounds_.count(*file)) return;
    const PathHistory::Step& before = history.back(0);
    if (before.file >= in_.romSize) return;
    Instruction cmp;
    // Decodes the previous instruction again from at most 16 ROM bytes.
    decoder_.decode(std::uint64_t{before.at.segment} << 4, before.at.offset, in_.rom + before.file,
                    std::min<std::size_t>(16, in_.romSize - before.file), cmp);
    if (cmp.status != DecodeStatus::Ok || cmp.operandCount != 2 || cmp.operands[1].kind != OperandKind::Immediate ||
        cmp.operands[0].kind != OperandKind::Register)
        return;
    const unsigned op = cmp.opcode;
    // 3C is cmp al, imm8 and 3D is cmp ax, imm16. 80-83 are group 1, where ModRM reg field 7
    // selects cmp.
    const bool compare = op == 0x3D || op == 0x3C ||
                         (op >= 0x80 && op <= 0x83 && cmp.hasModrm && before.file + cmp.modrmOffset < in_.romSize &&
                          ((in_.rom[before.file + cmp.modrmOffset] >> 3) & 7) == 7);
    if (!compare) return;
    const Register& reg = cmp.operands[0].reg;
    const bool byte = reg.cls == RegisterClass::Gpr8;
    // Only 16-bit registers and the byte registers al, cl, dl and bl (numbers 0-3) are taken.
    if ((!byte && reg.cls != RegisterClass::Gpr16) || (byte && reg.number >= 4)) return;
    std::uint64_t n = cmp.operands[1].imm.value & (byte ? 0xFF : 0xFFFF);
    const bool below = insn.opcode == 0x72;
    // jb is taken when reg < n, so the largest value is n - 1; with n 0 it can never be taken. For
    // example, cmp bx, 0x10 then jb gives max 0x0F, and jbe gives 0x10.
    if (below) {
        if (n == 0) return;
        --n;
    }
    static constexpr const char* names16[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
    static constexpr const char* names8[4] = {"al", "cl", "dl", "bl"};
    static constexpr char digits[] = "0123456789abcdef";
    std::string number;
    // Writes the compare value in hex without leading zeros and with at least one digit: 0x10
    // gives "10" and 0 gives "0".
    for (std::uint64_t v = cmp.operands[1].imm.value & (byte ? 0xFF : 0xFFFF); number.empty() || v != 0; v >>= 4)
        number.insert(number.begin(), digits[v & 15]);
    EntryBound bound;
    bound.reg = static_cast<std::uint8_t>(reg.number & 7);
    bound.byte = byte;
    bound.max = static_cast<std::uint32_t>(n);
    bound.how = std::string("cmp ") + (byte ? names8[reg.number & 3] : names16[reg.number & 7]) + ", 0x" + number +
                (below ? " / jb" : " / jbe") + " at " + formatAddress(here);
    entryBounds_.emplace(*file, std::move(bound));
    // During a guess the target is logged in entryBoundLog_.
    if (tentative_) entryBoundLog_.push_back(*file);
}


// A word stored into 0000:0000-0000:03FF: the offset or the segment of an
// interrupt vector. Once a path has stored both of one vector, the handler
// they make is a guess.
void Tracer::vectorStore(const Instruction& insn, const Values& values, CpuAddress here, VectorHalves& halves,
                         const BankWrites& banks) {
    if (insn.status != DecodeStatus::Ok || insn.operandCount < 1) return;
    const unsigned op = insn.opcode;
    const Operand& dest = insn.operands[0];
    std::uint16_t value = 0;
    bool known = false;
    // C7 is mov r/m16, imm16 and 89 is mov r/m16, r16; only word-sized memory destinations count.
    if ((op == 0xC7 || op == 0x89) && dest.kind == OperandKind::Memory && dest.mem.size == 2) {
        const Operand& src = insn.operands[1];
        if (src.kind == OperandKind::Immediate) value = static_cast<std::uint16_t>(src.imm.value), known = true;
        else if (src.kind == OperandKind::Register && src.reg.cls == RegisterClass::Gpr16)
            known = values.reg16(src.reg.number, value);
    } else if (op == 0x8C && dest.kind == OperandKind::Memory) {
        // 8C stores a segment register. The low two bits pick es, cs, ss or ds.
        known = values.segment(insn.operands[1].reg.number & 3, value);
    } else if ((op == 0xAB || op == 0xA3) && insn.prefixes.repeat == 0) {
        // AB (stosw) and A3 (mov [moffs16], ax) store ax. A repeated stosw is skipped.
        known = values.reg16(0, value);
    } else {
        return;
    }
    const Operand* memory = nullptr;
    for (int k = 0; k < insn.operandCount; ++k)
        if (insn.operands[k].kind == OperandKind::Memory) memory = &insn.operands[k];
    if (memory == nullptr) return;
    std::uint16_t segment, offset;
    if (!values.address(memory->mem, segment, offset)) return;
    const std::uint32_t linear = (std::uint32_t{segment} << 4) + offset;
    // Only even addresses below 0x400 count. linear >> 2 is the vector, and bit 1 picks the
    // segment half. A store to 0000:0022 is the segment of vector 8.
    if (linear >= 0x400 || (linear & 1)) return;
    const auto vector = static_cast<std::uint8_t>(linear >> 2);
    VectorHalves::Entry* entry = nullptr;
    for (int k = 0; k < halves.count; ++k)
        if (halves.entries[k].vector == vector) entry = &halves.entries[k];
    if (entry == nullptr) {
        // With four vectors pending, the list starts over: count resets, so the older halves are
        // no longer found.
        if (halves.count == 4) halves.count = 0;
        entry = &halves.entries[halves.count++];
        *entry = {};
        entry->vector = vector;
    }
    // An unknown value still clears the half's known flag, so no guess is made until a known value
    // is stored there again.
    if (linear & 2) entry->segmentKnown = known, entry->segment = value;
    else entry->offsetKnown = known, entry->offset = value, entry->at = here;
    if (!entry->offsetKnown || !entry->segmentKnown) return;
    Guess g;
    g.entry = CpuAddress{entry->segment, entry->offset};
    g.kind = LabelKind::Sub;
    g.banks = banks;
    g.vector = vector;
    // As with callers, a store made in a switched bank is named by its file byte's default CPU
    // address.
    g.setAt = fileOf(entry->at, banks) && banks.count != 0 ? map_.cpuAddress(*fileOf(entry->at, banks)) : entry->at;
    guess(std::move(g));
    *entry = {};
    entry->vector = vector;
}

// Code addresses held as values: a pushed word a return takes, a register
// an indirect jump or call goes through.
void Tracer::codeValues(const Instruction& insn, const Values& values, CpuAddress here, std::uint32_t file,
                        const BankWrites& banks) {
    if (insn.status != DecodeStatus::Ok) return;
    const std::uint16_t cs = here.segment;
    // C3 (ret) takes the offset from the top pushed word. CB (retf) takes the segment from the
    // word under it.
    if (insn.opcode == 0xC3 || insn.opcode == 0xCB) {
        const Values::Pushed* offset = values.pushed(0);
        if (offset == nullptr || !offset->known) return;
        std::uint16_t segment = cs;
        if (insn.opcode == 0xCB) {
            const Values::Pushed* seg = values.pushed(1);
            if (seg == nullptr || !seg->known) return;
            segment = seg->value;
        }
        guessCode(CpuAddress{segment, offset->value}, LabelKind::Loc,
                  "pushed at " + formatAddress(CpuAddress{cs, offset->at}) + ", reached by " +
                      (insn.opcode == 0xC3 ? "ret" : "retf") + " at " + formatAddress(here),
                  banks);
        return;
    }
    // FF with a 16-bit register operand is a near indirect jmp or call through that register; its
    // known value gives the target in cs.
    if (insn.opcode == 0xFF && insn.flow.indirect && !insn.flow.far &&
        insn.operands[0].kind == OperandKind::Register && insn.operands[0].reg.cls == RegisterClass::Gpr16) {
        std::uint16_t value;
        if (!values.reg16(insn.operands[0].reg.number, value)) return;
        static constexpr const char* names[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
        const bool call = insn.flow.kind == FlowKind::Call;
        guessCode(CpuAddress{cs, value}, call ? LabelKind::Sub : LabelKind::Loc,
                  std::string(call ? "called" : "jumped to") + " through " + names[insn.operands[0].reg.number & 7] +
                      " at " + formatAddress(here),
                  banks, file);
    }
}

// One call level: the routine a path calls, run on its straight line with
// the caller's values, for the handlers it stores into the vector table
// and the pushed words it calls through [bp+N].
void Tracer::probeCallee(CpuAddress callee, const Values& caller, CpuAddress callAt, const BankWrites& banks) {
    // The probe runs only if the caller has pushed words or at least one known 16-bit register.
    // Otherwise the callee would start with nothing known.
    bool anything = caller.depth() > 0;
    for (unsigned r = 0; r < 8 && !anything; ++r) {
        std::uint16_t v;
        anything = caller.reg16(r, v);
    }
    if (!anything) return;
    Values values = caller;
    // Stands in for the pushed return address, so [bp+N] slots line up with the real stack.
    values.pushUnknown();  // the return address
    VectorHalves halves;
    int bpTop = -1;  // the stack slot bp points at
    std::uint16_t ip = callee.offset;
    Instruction insn;
    // At most 64 instructions are run.
    for (int steps = 0; steps < 64; ++steps) {
        const CpuAddress here{callee.segment, ip};
        const auto mapped = map_.locateWith(here.linear(), banks);
        if (!mapped || mapped->fileOffset >= in_.romSize || mapped->run == 0) return;
        const std::size_t available = contiguousBytes(here, mapped->fileOffset, mapped->run, banks);
        decoder_.decode(std::uint64_t{here.segment} << 4, ip, in_.rom + mapped->fileOffset, available, insn);
        markAbsentOperands(insn);
        if (insn.status != DecodeStatus::Ok) return;
        vectorStore(insn, values, here, halves, banks);
        const Operand& a = insn.operands[0];
        // mov bp, sp in its 8B form; the 89 form is checked below. bpTop is the slot index of the
        // stack top, counted from the bottom.
        if (insn.opcode == 0x8B && a.kind == OperandKind::Register && a.reg.cls == RegisterClass::Gpr16 &&
            a.reg.number == 5 && insn.operands[1].kind == OperandKind::Register &&
            insn.operands[1].reg.cls == RegisterClass::Gpr16 && insn.operands[1].reg.number == 4)
            bpTop = values.depth() - 1;  // mov bp, sp
        if (insn.opcode == 0x89 && a.kind == OperandKind::Register && a.reg.cls == RegisterClass::Gpr16 &&
            a.reg.number == 5 && insn.operands[1].kind == OperandKind::Register &&
            insn.operands[1].reg.number == 4)
            bpTop = values.depth() - 1;
        // A near call or jmp through word [bp+N] with even N below 0x20 reads slot bpTop - N/2.
        // After push arg, call, push bp, mov bp, sp, the slots are arg 0, return 1, bp 2; [bp+4]
        // reads slot 0, the argument.
        if (insn.opcode == 0xFF && insn.flow.indirect && !insn.flow.far && a.kind == OperandKind::Memory &&
            a.mem.base.cls == RegisterClass::Gpr16 && a.mem.base.number == 5 && a.mem.index.cls == RegisterClass::None &&
            a.mem.segment == SegSS && bpTop >= 0 && (a.mem.displacement & 1) == 0 && a.mem.displacement < 0x20) {
            const Values::Pushed* word = values.slot(bpTop - static_cast<int>(a.mem.displacement / 2));
            if (word != nullptr && word->known) {
                const bool call = insn.flow.kind == FlowKind::Call;
                guessCode(CpuAddress{callAt.segment, word->value}, call ? LabelKind::Sub : LabelKind::Loc,
                          "pushed at " + formatAddress(CpuAddress{callAt.segment, word->at}) + ", " +
                              (call ? "called" : "jumped to") + " through [bp+" +
                              std::to_string(a.mem.displacement) + "] in the routine at " + formatAddress(callee),
                          banks, mapped->fileOffset);
            }
        }
        // Returns, iret and hlt end the probe. Direct near jumps are followed. A direct call is
        // stepped over, not entered, and an indirect call ends the probe.
        switch (insn.flow.kind) {
        case FlowKind::Return:
        case FlowKind::InterruptReturn:
        case FlowKind::Halt: return;
        case FlowKind::Jump:
            if (insn.flow.indirect || insn.flow.far || insn.operands[0].kind != OperandKind::Branch) return;
            values.step(insn, ip);
            ip = static_cast<std::uint16_t>(insn.operands[0].branch.targetOffset);
            continue;
        case FlowKind::Call:
            if (insn.flow.indirect) return;  // through a pushed word: done
            break;
        default: break;
        }
        values.step(insn, ip);
        ip = static_cast<std::uint16_t>(ip + insn.length);
    }
}

// Counts the distinct callers in several runs, each sorted by callerBefore, by a k-way merge that
// counts equal heads once. The runs {A, C} and {A, B} give A, B, C: 3.
std::uint32_t countMerged(const CallerList::Run* runs, std::size_t runCount) {
    std::vector<std::size_t> at(runCount, 0);
    std::uint32_t count = 0;
    for (;;) {
        const CpuAddress* least = nullptr;
        for (std::size_t k = 0; k < runCount; ++k)
            if (at[k] < runs[k].size() && (least == nullptr || callerBefore(runs[k][at[k]], *least)))
                least = &runs[k][at[k]];
        if (least == nullptr) return count;
        const CpuAddress caller = *least;
        ++count;
        for (std::size_t k = 0; k < runCount; ++k)
            if (at[k] < runs[k].size() && runs[k][at[k]] == caller) ++at[k];
    }
}

}  // namespace tracing

// left_ starts at list.size(), the number of merged items the iterator will yield.
CallerList::iterator::iterator(const CallerList& list, bool end) : list_(&list) {
    if (end || list.empty()) return;
    left_ = list.size();
    at_.assign(list.runCount(), 0);
    take();
}

// The smallest caller at the heads of the runs.
void CallerList::iterator::take() {
    // Also used after a merged step, when the next smallest caller becomes current_.
    bool any = false;
    for (std::size_t k = 0; k < at_.size(); ++k) {
        const Run run = list_->run(k);
        if (at_[k] < run.size() && (!any || callerBefore(run[at_[k]], current_))) {
            current_ = run[at_[k]];
            any = true;
        }
    }
}

CallerList::iterator& CallerList::iterator::operator++() {
    // Once left_ reaches 0 the iterator stops advancing.
    if (--left_ == 0) return *this;
    // A call in several runs is passed in all of them at once.
    for (std::size_t k = 0; k < at_.size(); ++k) {
        const Run run = list_->run(k);
        if (at_[k] < run.size() && run[at_[k]] == current_) ++at_[k];
    }
    take();
    return *this;
}

CpuAddress CallerList::operator[](std::size_t k) const {
    // With no runs, data_ is a flat array. Otherwise the merge is walked k steps, so indexing
    // costs time linear in k.
    if (runs_ == 0) return static_cast<const CpuAddress*>(data_)[k];
    iterator it = begin();
    for (; k != 0; --k) ++it;
    return *it;
}

// elsewhere is sorted by file offset. A file byte listed there has a recorded address; any other
// byte uses the mapping's default.
CpuAddress TraceResult::addressOf(std::uint32_t file) const {
    const auto it = std::lower_bound(elsewhere.begin(), elsewhere.end(), file,
                                     [](const auto& entry, std::uint32_t f) { return entry.first < f; });
    if (it != elsewhere.end() && it->first == file) return it->second;
    return mapping->cpuAddress(file);
}

const Label* TraceResult::labelOfTarget(std::uint32_t instruction, std::uint32_t linear,
                                        const RomMapping& mapping, std::size_t* hint) const {
    // switchedTargets is sorted by (instruction, value), so a second member of 0 finds the first
    // entry for the instruction; only that entry is used.
    const auto it = std::lower_bound(switchedTargets.begin(), switchedTargets.end(),
                                     std::pair<std::uint32_t, std::uint32_t>{instruction, 0});
    if (it != switchedTargets.end() && it->first == instruction) {
        if (!(it->second & switchedOutside)) return labelAtFile(it->second, hint);
        // Clears the flag bit to get the linear address back.
        const std::uint32_t outside = it->second & ~switchedOutside;
        const auto label = std::lower_bound(labels.begin(), labels.end(), outside,
                                            [](const Label& l, std::uint32_t linear) { return l.inRom || l.linear < linear; });
        return label != labels.end() && !label->inRom && label->linear == outside ? &*label : nullptr;
    }
    return labelAtLinear(linear, mapping, hint);
}

const Label* TraceResult::labelAtFile(std::uint32_t file, std::size_t* hint) const {
    // A byte without label bits in its flags has no label, which saves the search.
    if (file >= flags.size() || !(flags[file] & LabelMask)) return nullptr;
    const auto before = [file](const Label& label) { return label.inRom && label.fileOffset < file; };
    std::size_t lo = 0, hi = labels.size();
    // For example, with hint 10 and labels[11] and labels[13] before the file but labels[17] not,
    // the search runs between 14 and 17. Going backward, the same doubling steps move down from
    // the hint.
    if (hint) {
        // Steps of 1, 2, 4, ... from the hint bound the place; a binary
        // search between the last two finds it.
        const std::size_t n = labels.size();
        const std::size_t h = std::min(*hint, n);
        std::size_t step = 1;
        if (h < n && before(labels[h])) {
            for (std::size_t last = h;; step *= 2) {
                const std::size_t p = step < n - last ? last + step : n;
                if (p == n || !before(labels[p])) {
                    lo = last + 1;
                    hi = p;
                    break;
                }
                last = p;
            }
        } else {
            for (std::size_t first = h;; step *= 2) {
                if (first < step) {
                    lo = 0;
                    hi = first;
                    break;
                }
                const std::size_t p = first - step;
                if (before(labels[p])) {
                    lo = p + 1;
                    hi = first;
                    break;
                }
                first = p;
            }
        }
    }
    const auto it = std::partition_point(labels.begin() + static_cast<std::ptrdiff_t>(lo),
                                         labels.begin() + static_cast<std::ptrdiff_t>(hi), before);
    // The position found becomes the next hint, so lookups at rising offsets each take only a few
    // steps.
    if (hint) *hint = static_cast<std::size_t>(it - labels.begin());
    return it != labels.end() && it->inRom && it->fileOffset == file ? &*it : nullptr;
}

const Label* TraceResult::labelAtLinear(std::uint32_t linear, const RomMapping& mapping, std::size_t* hint) const {
    // Keeps the linear address within 20 bits.
    linear &= 0xFFFFF;
    // An address that maps into the ROM is looked up by file offset. Only the others are searched
    // among the labels outside the ROM.
    if (const auto file = mapping.fileOffset(linear)) return labelAtFile(*file, hint);
    const auto it = std::lower_bound(labels.begin(), labels.end(), linear, [](const Label& label, std::uint32_t l) {
        return label.inRom || label.linear < l;
    });
    return it != labels.end() && !it->inRom && it->linear == linear ? &*it : nullptr;
}

// Runs one trace into result. The returned optional string is whatever Tracer::run gives back.
std::optional<std::string> trace(const TraceInput& input, TraceResult& result) {
    tracing::Tracer tracer(input, result);
    return tracer.run();
}

// Returns the piece starting at `at`: the declared range holding it, with its end cut to `to`, or
// no range, ending at the next range's start or at `to`. For the range 0x100-0x1FF with `to`
// 0x400, at 0x80 gives {nullptr, 0x100} and at 0x100 gives {range, 0x200}. cursor only moves
// forward, so calls need ranges sorted and `at` not decreasing.
DataPiece dataPieceAt(const std::vector<DeclaredRange>& ranges, std::size_t& cursor, std::uint32_t at,
                      std::uint32_t to) {
    while (cursor < ranges.size() && ranges[cursor].last < at) ++cursor;
    if (cursor == ranges.size()) return {nullptr, to};
    const DeclaredRange& range = ranges[cursor];
    if (range.first <= at) return {&range, std::min<std::uint32_t>(to, range.last + 1)};
    return {nullptr, std::min<std::uint32_t>(to, range.first)};
}

}  // namespace morvanto::analysis
