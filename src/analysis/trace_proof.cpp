// The trace's guesses proven or rolled back, the tables followed entry by
// entry, the label file's declarations, and the result put together.
#include <algorithm>

#include "analysis/tracer.h"

namespace morvanto::analysis::tracing {

void Tracer::proveGuesses() {
    while (!guesses_.empty()) {
        Guess g = std::move(guesses_.front());
        guesses_.pop_front();
        if (g.vector >= 0) {
            // Named now that the sure paths have shown the base of the hardware vectors.
            const auto v = static_cast<unsigned>(g.vector);
            const char* irq = nullptr;
            if (in_.interrupts != nullptr && vectorBase_ >= 0 && v >= unsigned(vectorBase_) &&
                v < unsigned(vectorBase_) + unsigned(in_.interrupts->count) && in_.interrupts->shortName != nullptr)
                irq = in_.interrupts->shortName(static_cast<std::uint8_t>(v - unsigned(vectorBase_)));
            g.name = irq ? std::string("irq_") + irq : "int_" + hex2(v);
            g.how = "vector 0x" + hex2(v) + (irq ? std::string(" (") + irq + ")" : std::string()) + ", set at " +
                    formatAddress(g.setAt);
        }
        activeCopy_ = g.copy;
        std::optional<std::uint32_t> entryFile;
        if (g.copy >= 0) entryFile = fileOf(g.entry, g.banks);
        const bool proved = prove(g);
        activeCopy_ = -1;
        if (proved && g.site) resolved_.push_back(*g.site);
        if (proved && g.copy >= 0 && g.site && entryFile) {
            // The transfer names the copy's label.
            out_.switchedTargets.emplace_back(*g.site, *entryFile);
            if (std::find(provedCopies_.begin(), provedCopies_.end(), g.copy) == provedCopies_.end())
                provedCopies_.push_back(g.copy);
        }
        if (!proved && g.suspectWhenDropped) {
            out_.suspects.push_back(*g.suspectWhenDropped);
            if (g.suspectStart) suspectStarts_.push_back(*g.suspectStart);
        }
        if (g.then) g.then(proved);
    }
}

// Where a guessed path starts, for what reads the flow of values later.
void Tracer::startOf(const Guess& g, std::uint32_t file) {
    if (g.transfer) out_.tableStarts.emplace_back(file, *g.transfer);
    else out_.otherStarts.push_back(file);
}

bool Tracer::prove(Guess& g) {
    const auto file = fileOf(g.entry, g.banks);
    if (!file) return false;  // RAM, SRAM: nothing to prove it by
    const std::uint8_t before = out_.flags[*file];
    const bool hadLabel = (before & LabelMask) != 0;
    auto keepHow = [&] {
        if (hadLabel || (g.how.empty() && g.name.empty())) return;
        if (!g.how.empty()) hows_.emplace(*file, std::move(g.how));
        if (!g.name.empty()) foundNames_.emplace(*file, std::move(g.name));
    };
    if ((before & CodeMask) == CodeStart) {
        // Code already: in step with what is listed.
        startOf(g, *file);
        addLabel(g.entry, g.kind, g.caller ? &*g.caller : nullptr, g.banks);
        keepHow();
        return true;
    }
    // What to put back if the guess fails.
    tentative_ = true;
    failed_ = false;
    tolerateUndefined_ = g.afterUndefined;
    const DsLoads dsLoads = dsLoads_;
    const std::size_t copies = copies_.size();
    entryBoundLog_.clear();
    flagLog_.clear();
    outsideLog_.clear();
    const std::size_t alternates = out_.alternates.size(), elsewhere = out_.elsewhere.size(),
                      switched = out_.switchedTargets.size(), calls = calls_.size(), tables = tableCalls_.size(),
                      guesses = guesses_.size(), suspects = out_.suspects.size(),
                      suspectStarts = suspectStarts_.size(), pathEnds = out_.pathEnds.size(),
                      uses = foundUses_.size(),
                      instructions = out_.instructionCount;
    if (const std::uint32_t key = addLabel(g.entry, g.kind, g.caller ? &*g.caller : nullptr, g.banks);
        !(key & outsideKey))
        startOf(g, key);
    Item item{g.entry, g.entry, bankState(g.banks)};
    if (g.afterUndefined) item.sinceUndefined = 0;
    work_.push_back(item);
    drain();
    tentative_ = false;
    tolerateUndefined_ = false;
    if (!failed_) {
        keepHow();
        return true;
    }
    failed_ = false;
    work_.clear();
    dsLoads_ = dsLoads;
    copies_.resize(copies);
    for (const std::uint32_t key : entryBoundLog_) entryBounds_.erase(key);
    entryBoundLog_.clear();
    for (auto it = flagLog_.rbegin(); it != flagLog_.rend(); ++it) out_.flags[it->first] = it->second;
    for (auto it = outsideLog_.rbegin(); it != outsideLog_.rend(); ++it) {
        if (it->second) outside_[it->first] = *it->second;
        else outside_.erase(it->first);
    }
    out_.alternates.resize(alternates);
    out_.elsewhere.resize(elsewhere);
    out_.switchedTargets.resize(switched);
    calls_.resize(calls);
    tableCalls_.resize(tables);
    guesses_.resize(guesses);
    out_.suspects.resize(suspects);
    suspectStarts_.resize(suspectStarts);
    out_.pathEnds.resize(pathEnds);
    foundUses_.resize(uses);
    out_.instructionCount = instructions;
    flagLog_.clear();
    outsideLog_.clear();
    return false;
}

void Tracer::tableUse(const PathHistory& history, const Instruction& insn, std::uint32_t file,
                      const BankWrites& banks, const Values& values) {
    TableContext context;
    context.rom = in_.rom;
    context.romSize = in_.romSize;
    context.decoder = &decoder_;
    std::uint16_t ds;
    if (values.segment(SegDS, ds)) context.ds = ds;
    context.dsLater = true;
    context.entryBound = &Tracer::entryBoundAt;
    context.owner = this;
    auto use = findTableUse(context, history, insn);
    if (!use) return;
    const CpuAddress here = history.back(0).at;
    const CpuAddress at = banks.count != 0 && fileOf(here) != file ? map_.cpuAddress(file) : here;
    foundUses_.push_back({std::move(*use), at, bankState(banks), file});
}

// An entry of a found table the trace may follow: in the ROM, outside the
// table, at no byte declared as data or not code, not inside a listed
// instruction, and an instruction the CPU can run.
bool Tracer::plausibleEntry(CpuAddress target, const BankWrites& banks, std::uint32_t tableFirst,
                            std::uint32_t tableLast) const {
    const auto file = fileOf(target, banks);
    if (!file || (*file >= tableFirst && *file <= tableLast) || notCode(*file) || erased(*file)) return false;
    const std::uint8_t flags = out_.flags[*file];
    if ((flags & DeclaredData) || (flags & CodeMask) == CodeBody) return false;
    if (flags & CodeMask) return true;
    Instruction insn;
    const std::size_t available = std::min<std::size_t>(16, in_.romSize - *file);
    decoder_.decode(std::uint64_t{target.segment} << 4, target.offset, in_.rom + *file, available, insn);
    return insn.status == DecodeStatus::Ok;
}

// The table of a use, followed entry by entry: each entry is a guess, and
// the table ends before the first entry that does not prove itself, that
// is not a plausible entry, whose bytes are code or another code label
// (without a bound: any other label), or at the bound. What proved itself
// is listed as a ptr16/ptr32 range. A label file's range at the same place
// is the table as the user declared it: nothing changes (but for a table
// --save-labels wrote, found again: its entries say how).
void Tracer::followFoundTable(const FoundUse& given) {
    FoundUse found = given;
    if (found.use.throughDs) {
        // Read through ds where the path did not know it: the one value
        // the program ever loads into ds, if it loads only one.
        if (!dsLoads_.seen || dsLoads_.many) return;
        found.use.table.segment = dsLoads_.value;
        found.use.segmentHow = "read through ds = " + hex2(dsLoads_.value >> 8) + hex2(dsLoads_.value & 0xFF) +
                               ", the one value the program loads into ds (first at " + formatAddress(dsLoads_.at) +
                               ")";
    }
    const BankWrites banks = banks_[found.banks];
    const auto first = fileOf(found.use.table, banks);
    if (!first) return;
    if (found.use.kind == RangeKind::Ptr16 && found.use.table.segment != found.use.codeSegment) {
        // Near entries are offsets in the code segment: the table is listed
        // (and saved) at its address there, or not at all.
        const std::int64_t offset = std::int64_t{found.use.table.linear()} - (std::int64_t{found.use.codeSegment} << 4);
        if (offset < 0 || offset > 0xFFFF) return;
        const CpuAddress inCode{found.use.codeSegment, static_cast<std::uint16_t>(offset)};
        if (fileOf(inCode, banks) != first) return;
        found.use.table = inCode;
    }
    const TableUse& use = found.use;
    const unsigned element = kindElementSize(use.kind);
    const auto declared = std::upper_bound(out_.ranges.begin(), out_.ranges.end(), *first,
                                           [](std::uint32_t f, const DeclaredRange& r) { return f < r.first; });
    if (declared != out_.ranges.begin() && (declared - 1)->last >= *first) {
        DeclaredRange& range = *(declared - 1);
        if (range.first != *first || range.kind != use.kind) return;
        const std::uint32_t entries = (range.last - range.first + 1) / element;
        if (!range.found) {
            std::string how = tableHow(use, found.at, entries);
            const auto comment = rangeComments_.find(range.first);
            if (comment == rangeComments_.end() || *comment->second != how) return;
            range.found = true;
            range.how = how;
            hows_.emplace(*first, std::move(how));
        }
        for (std::uint32_t k = 0; k < entries; ++k) {
            const CpuAddress target = foundEntry(use, range.first + k * element);
            if (const auto file = fileOf(target, banks))
                hows_.emplace(*file, tableEntryHow(k, use.table, found.at));
            addLabel(target, use.call ? LabelKind::Sub : LabelKind::Loc, use.call ? &found.at : nullptr, banks);
        }
        resolved_.push_back(found.file);
        return;
    }
    auto chain = std::make_shared<TableChain>();
    chain->found = found;
    chain->first = *first;
    chain->limit = use.count != 0 ? use.count : maxScannedEntries;
    chain->end = declared != out_.ranges.end() ? declared->first : static_cast<std::uint32_t>(in_.romSize);
    nextTableEntry(chain);
}

CpuAddress Tracer::foundEntry(const TableUse& use, std::uint32_t file) const {
    const std::uint8_t* p = in_.rom + file;
    const auto offset = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    return use.kind == RangeKind::Ptr16 ? CpuAddress{use.codeSegment, offset}
                                        : CpuAddress{static_cast<std::uint16_t>(p[2] | (p[3] << 8)), offset};
}

void Tracer::nextTableEntry(const std::shared_ptr<TableChain>& chain) {
    const TableUse& use = chain->found.use;
    const BankWrites banks = banks_[chain->found.banks];
    const unsigned element = kindElementSize(use.kind);
    const std::uint32_t k = chain->accepted;
    const std::uint32_t at = chain->first + k * element;
    bool free = k < chain->limit && at + element <= chain->end;
    for (std::uint32_t b = 0; b < element && free; ++b) {
        const auto offset = static_cast<std::uint16_t>(use.table.offset + k * element + b);
        const std::uint8_t flags = out_.flags[at + b];
        const auto label = static_cast<LabelKind>((flags & LabelMask) >> LabelShift);
        free = fileOf(CpuAddress{use.table.segment, offset}, banks) == at + b &&
               !(flags & (CodeMask | AlternateStart | DeclaredData)) &&
               (at + b == chain->first || label == LabelKind::None || (use.count != 0 && label == LabelKind::Data));
    }
    // The bytes the table holds: up to its bound, or (without one) so far.
    const std::uint32_t tableLast = use.count != 0 ? chain->first + use.count * element - 1 : at + element - 1;
    if (!free || !plausibleEntry(foundEntry(use, at), banks, chain->first, tableLast)) {
        finishTable(*chain);
        return;
    }
    // Its bytes are data while the entry proves itself: a path into them fails.
    for (std::uint32_t b = 0; b < element; ++b) out_.flags[at + b] |= DeclaredData;
    Guess g;
    g.entry = foundEntry(use, at);
    g.kind = use.call ? LabelKind::Sub : LabelKind::Loc;
    g.how = tableEntryHow(k, use.table, chain->found.at);
    if (use.call) g.caller = chain->found.at;
    g.banks = banks;
    g.transfer = fileOf(chain->found.at, banks);
    g.then = [this, chain, at, element](bool proved) {
        if (!proved) {
            for (std::uint32_t b = 0; b < element; ++b) out_.flags[at + b] &= static_cast<std::uint8_t>(~DeclaredData);
            finishTable(*chain);
            return;
        }
        ++chain->accepted;
        nextTableEntry(chain);
    };
    guess(std::move(g));
}

void Tracer::finishTable(const TableChain& chain) {
    if (chain.accepted == 0) return;
    resolved_.push_back(chain.found.file);
    const TableUse& use = chain.found.use;
    const std::uint32_t last = chain.first + chain.accepted * kindElementSize(use.kind) - 1;
    DeclaredRange range{chain.first, last, use.table, use.kind, true, tableHow(use, chain.found.at, chain.accepted)};
    addLabel(use.table, LabelKind::Data, nullptr, banks_[chain.found.banks]);
    hows_.emplace(chain.first, range.how);
    const auto at = std::upper_bound(out_.ranges.begin(), out_.ranges.end(), chain.first,
                                     [](std::uint32_t f, const DeclaredRange& r) { return f < r.first; });
    out_.ranges.insert(at, std::move(range));
}

CpuAddress Tracer::tableEntry(const DeclaredRange& range, std::uint32_t file) const {
    const std::uint8_t* p = in_.rom + file;
    const auto offset = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    return range.kind == RangeKind::Ptr16 ? CpuAddress{range.start.segment, offset}
                                          : CpuAddress{static_cast<std::uint16_t>(p[2] | (p[3] << 8)), offset};
}

void Tracer::followTable(const DeclaredRange& range) {
    const unsigned element = kindElementSize(range.kind);
    for (std::uint32_t f = range.first; f + element - 1 <= range.last; f += element)
        push(tableEntry(range, f), LabelKind::Loc, nullptr);
}

// The entries of a pointer table that an indirect call reads
// (call [cs:table+bx]) are subroutines, called from there.
void Tracer::nameCalledTables() {
    std::vector<std::pair<std::size_t, CpuAddress>> byRange;  // index in out_.ranges, the call
    for (const auto& [tableFile, caller] : tableCalls_) {
        const auto it = std::upper_bound(out_.ranges.begin(), out_.ranges.end(), tableFile,
                                         [](std::uint32_t f, const DeclaredRange& r) { return f < r.first; });
        if (it == out_.ranges.begin()) continue;
        const DeclaredRange& range = *(it - 1);
        if (tableFile > range.last || (range.kind != RangeKind::Ptr16 && range.kind != RangeKind::Ptr32)) continue;
        byRange.emplace_back(static_cast<std::size_t>(it - 1 - out_.ranges.begin()), caller);
    }
    const auto before = [](CpuAddress a, CpuAddress b) {
        return a.segment != b.segment ? a.segment < b.segment : a.offset < b.offset;
    };
    std::sort(byRange.begin(), byRange.end(), [&](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : before(a.second, b.second);
    });
    byRange.erase(std::unique(byRange.begin(), byRange.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }),
                  byRange.end());
    for (std::size_t k = 0; k < byRange.size();) {
        const std::size_t index = byRange[k].first;
        const auto block = static_cast<std::uint32_t>(tableBlocks_.size());
        const std::size_t first = tableCallers_.size();
        for (; k < byRange.size() && byRange[k].first == index; ++k) tableCallers_.push_back(byRange[k].second);
        tableBlocks_.emplace_back(first, tableCallers_.size() - first);
        const DeclaredRange& range = out_.ranges[index];
        const unsigned element = kindElementSize(range.kind);
        for (std::uint32_t f = range.first; f + element - 1 <= range.last; f += element)
            tableEntries_.emplace_back(addLabel(tableEntry(range, f), LabelKind::Sub, nullptr), block);
    }
    std::sort(tableEntries_.begin(), tableEntries_.end());
    tableEntries_.erase(std::unique(tableEntries_.begin(), tableEntries_.end()), tableEntries_.end());
}

std::optional<std::string> Tracer::declare() {
    const std::uint32_t size = static_cast<std::uint32_t>(in_.romSize);
    std::vector<std::pair<DeclaredRange, const LabelEntry*>> ranges;
    std::unordered_map<std::uint32_t, const LabelEntry*> byKey;
    for (const LabelEntry& entry : *in_.labelEntries) {
        const auto first = fileOf(entry.start);
        if (!entry.name.empty()) {
            const std::uint32_t key = first ? *first : (outsideKey | entry.start.linear());
            const auto [it, fresh] = byKey.emplace(key, &entry);
            if (!fresh && it->second->name != entry.name)
                return where(entry) + formatAddress(entry.start) + " is the same ROM byte as " +
                       formatAddress(it->second->start) + ", already named '" + it->second->name + "' (" +
                       it->second->file + ":" + std::to_string(it->second->line) + ")";
            userNames_.emplace(key, &entry);
        }
        if (entry.kind == RangeKind::None) continue;
        if (entry.kind == RangeKind::Code && !entry.isRange) {
            codeEntries_.push_back(&entry);
            continue;
        }
        const auto last = fileOf(entry.end);
        const std::uint32_t length = unsigned{entry.end.offset} - entry.start.offset + 1;
        if (!first) return where(entry) + formatAddress(entry.start) + " is not in the ROM";
        if (!last || *last != *first + length - 1 || *last >= size)
            return where(entry) + "the range " + formatAddress(entry.start) + ".." + formatAddress(entry.end) +
                   " does not lie in one piece of the ROM";
        if (entry.kind == RangeKind::NotCode) {  // not a range of data: listed as undeclared bytes are
            if (notCode_.empty()) notCode_.assign(size, false);
            for (std::uint32_t f = *first; f <= *last; ++f) notCode_[f] = true;
            continue;
        }
        ranges.push_back({DeclaredRange{*first, *last, entry.start, entry.kind, false, {}}, &entry});
    }
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const auto& a, const auto& b) { return a.first.first < b.first.first; });
    for (std::size_t k = 1; k < ranges.size(); ++k) {
        const auto& [range, entry] = ranges[k];
        const auto& [before, beforeEntry] = ranges[k - 1];
        if (range.first <= before.last)
            return where(*entry) + "the range overlaps the one at " + beforeEntry->file + ":" +
                   std::to_string(beforeEntry->line);
    }
    for (const auto& [range, entry] : ranges) {
        out_.ranges.push_back(range);
        if (!entry->comment.empty()) rangeComments_.emplace(range.first, &entry->comment);
        if (range.kind == RangeKind::Code) {
            codeRanges_.push_back({range, entry});
            continue;
        }
        for (std::uint32_t f = range.first; f <= range.last; ++f) out_.flags[f] |= DeclaredData;
        addLabel(range.start, LabelKind::Data, nullptr);
    }
    return std::nullopt;
}

void Tracer::finish() {
    // The start of each ROM range copied to RAM whose code ran there: a
    // data label saying where it went (when the code entered in the copy
    // does not start there).
    for (const int c : provedCopies_) {
        const Copy& copy = copies_[static_cast<std::size_t>(c)];
        std::uint8_t& flags = out_.flags[copy.file];
        if (flags & LabelMask) continue;
        flags = static_cast<std::uint8_t>(flags | (static_cast<unsigned>(LabelKind::Data) << LabelShift));
        if (!(flags & HasAddress)) reached(copy.file, copy.source);
        hows_.emplace(copy.file, "copied to RAM at " + formatAddress(copy.destAddress) + " by rep " +
                                     (copy.words ? "movsw" : "movsb") + " at " + formatAddress(copy.at) + " (" +
                                     std::to_string(copy.length) + " bytes)");
    }
    // In place (a stable sort would take a buffer as large): the callers of
    // each label are sorted by address below anyway.
    std::sort(calls_.begin(), calls_.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first
               : a.second.segment != b.second.segment ? a.second.segment < b.second.segment
                                                      : a.second.offset < b.second.offset;
    });
    std::sort(out_.alternates.begin(), out_.alternates.end(),
              [](const AlternateDecode& a, const AlternateDecode& b) { return a.fileOffset < b.fileOffset; });
    std::sort(suspectStarts_.begin(), suspectStarts_.end());
    // Path ends at transfers whose targets were found after all.
    std::sort(resolved_.begin(), resolved_.end());
    out_.pathEnds.erase(std::remove_if(out_.pathEnds.begin(), out_.pathEnds.end(),
                                       [&](const PathEnd& e) {
                                           return std::binary_search(resolved_.begin(), resolved_.end(), e.fileOffset);
                                       }),
                        out_.pathEnds.end());
    std::vector<std::uint32_t>().swap(resolved_);
    std::stable_sort(out_.pathEnds.begin(), out_.pathEnds.end(),
                     [](const PathEnd& a, const PathEnd& b) { return a.fileOffset < b.fileOffset; });

    // User names at places the trace did not name.
    for (const auto& [key, entry] : userNames_) {
        if (key & outsideKey) {
            OutsideLabel& label = outside_[key & ~outsideKey];
            if (label.kind == LabelKind::None) label = {LabelKind::Data, entry->start};
            continue;
        }
        std::uint8_t& flags = out_.flags[key];
        if (!(flags & LabelMask)) flags |= static_cast<std::uint8_t>(unsigned{1} << LabelShift);
        if (!(flags & HasAddress)) reached(static_cast<std::uint32_t>(key), entry->start);
    }

    // A found name (irq_vblank) is given only when no other label could
    // carry it: a label file's name or a second place found with it.
    std::unordered_map<std::string, int> takenNames;
    for (const auto& [key, entry] : userNames_) takenNames[entry->name] += 2;
    for (const auto& [key, name] : foundNames_) ++takenNames[name];

    // Callers go to one array: the calls that read tables first, a block per
    // table, then the direct calls label by label. A label called only
    // through one table shares its block; one called directly too, or
    // through several tables, keeps the runs and merges them when read (the
    // runs and the count of their callers kept once per set of tables). The
    // arrays are reserved at their largest (pages never written are never
    // resident), so that the runs stay where they are.
    out_.callers = std::move(tableCallers_);
    out_.callers.reserve(out_.callers.size() + calls_.size());
    out_.callerRuns.reserve(2 * tableEntries_.size());
    // Sets of tables (blocks) -> their runs in callerRuns and the callers in them.
    std::map<std::vector<std::uint32_t>, std::pair<std::size_t, std::uint32_t>> mergedRuns;
    auto blockRun = [&](std::uint32_t block) {
        const auto [from, count] = tableBlocks_[block];
        return CallerList::Run(out_.callers.data() + from, count);
    };
    auto callIt = calls_.begin();
    auto tableIt = tableEntries_.begin();
    auto fill = [&](Label& label, std::uint32_t key) {
        while (callIt != calls_.end() && callIt->first < key) ++callIt;
        while (tableIt != tableEntries_.end() && tableIt->first < key) ++tableIt;
        auto tableEnd = tableIt;
        while (tableEnd != tableEntries_.end() && tableEnd->first == key) ++tableEnd;
        const std::size_t first = out_.callers.size();
        for (; callIt != calls_.end() && callIt->first == key; ++callIt)
            if (out_.callers.size() == first || !(out_.callers.back() == callIt->second))
                out_.callers.push_back(callIt->second);
        const CallerList::Run direct(out_.callers.data() + first, out_.callers.size() - first);
        const std::size_t tables = static_cast<std::size_t>(tableEnd - tableIt);
        if (tables == 0) {
            label.callers = CallerList(direct);
        } else if (tables == 1 && direct.empty()) {
            label.callers = CallerList(blockRun(tableIt->second));
        } else {
            std::vector<std::uint32_t> blocks;
            for (auto t = tableIt; t != tableEnd; ++t) blocks.push_back(t->second);
            // Places with the same tables and no direct calls share their runs.
            const auto known = direct.empty() ? mergedRuns.find(blocks) : mergedRuns.end();
            if (known != mergedRuns.end()) {
                const auto [runStart, count] = known->second;
                label.callers = CallerList(out_.callerRuns.data() + runStart, static_cast<std::uint32_t>(tables), count);
            } else {
                const std::size_t runStart = out_.callerRuns.size();
                for (const std::uint32_t block : blocks) out_.callerRuns.push_back(blockRun(block));
                std::uint32_t count = tables == 1 ? static_cast<std::uint32_t>(out_.callerRuns[runStart].size())
                                                  : countMerged(out_.callerRuns.data() + runStart, tables);
                if (direct.empty()) {
                    mergedRuns.emplace(std::move(blocks), std::pair<std::size_t, std::uint32_t>(runStart, count));
                } else {
                    // A call can reach a place both directly and through a table.
                    for (const CpuAddress caller : direct) {
                        bool inTable = false;
                        for (std::size_t r = runStart; r < runStart + tables && !inTable; ++r)
                            inTable = std::binary_search(out_.callerRuns[r].begin(), out_.callerRuns[r].end(),
                                                         caller, callerBefore);
                        count += !inTable;
                    }
                    out_.callerRuns.push_back(direct);
                }
                label.callers = CallerList(out_.callerRuns.data() + runStart,
                                           static_cast<std::uint32_t>(out_.callerRuns.size() - runStart), count);
            }
        }
        tableIt = tableEnd;
        const auto user = userNames_.find(key);
        const auto found = foundNames_.find(key);
        if (user != userNames_.end()) {
            label.user = true;
            label.name = user->second->name;
            label.comment = user->second->comment;
            label.address = user->second->start;
        } else if (found != foundNames_.end() && takenNames[found->second] == 1) {
            label.name = found->second;
        } else {
            label.name = generatedName(label.kind, label.address);
            // A place the run's bank registers do not show at its address (a
            // bank the program switches to, the padding a switched bank shows
            // where the ROM is usually seen) gets a name of its own: the
            // usual place keeps the plain one.
            bool copied = false;  // traced where a copy in RAM runs it
            for (const int c : provedCopies_) {
                const Copy& copy = copies_[static_cast<std::size_t>(c)];
                if (label.inRom && copy.contains(label.address.linear()) &&
                    copy.file + (label.address.linear() - copy.dest) == label.fileOffset)
                    copied = true;
            }
            if (copied) {
                label.name += "_copy";
            } else if (label.inRom && fileOf(label.address) != label.fileOffset) {
                static constexpr char hex[] = "0123456789ABCDEF";
                const std::uint64_t bank = map_.romOffset(label.fileOffset) >> 16;
                std::string digits;
                for (std::uint64_t b = bank; b != 0 || digits.size() < 2; b >>= 4) digits.insert(digits.begin(), hex[b & 15]);
                label.name.append("_bank").append(digits);
            } else if (!label.inRom && fileOf(label.address)) {
                label.name += "_outside";
            }
        }
        const auto how = hows_.find(key);
        if (how != hows_.end()) label.how = std::move(how->second);
    };
    std::sort(out_.elsewhere.begin(), out_.elsewhere.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::sort(out_.switchedTargets.begin(), out_.switchedTargets.end());
    const std::uint32_t size = static_cast<std::uint32_t>(in_.romSize);
    const std::uint8_t* const byteFlags = out_.flags.data();
    std::size_t count = outside_.size();
    for (std::uint32_t f = firstFlagged(byteFlags, 0, size, LabelMask); f < size;
         f = firstFlagged(byteFlags, f + 1, size, LabelMask))
        ++count;
    out_.labels.reserve(count);
    for (std::uint32_t f = firstFlagged(byteFlags, 0, size, LabelMask); f < size;
         f = firstFlagged(byteFlags, f + 1, size, LabelMask)) {
        const std::uint8_t flags = out_.flags[f];
        Label& label = out_.labels.emplace_back();
        label.fileOffset = f;
        label.address = out_.addressOf(f);
        label.kind = static_cast<LabelKind>((flags & LabelMask) >> LabelShift);
        label.suspect = std::binary_search(suspectStarts_.begin(), suspectStarts_.end(), f);
        fill(label, f);
    }
    for (const auto& [linear, outside] : outside_) {
        Label& label = out_.labels.emplace_back();
        label.inRom = false;
        label.linear = linear;
        label.address = outside.address;
        label.kind = outside.kind;
        fill(label, outsideKey | linear);
    }
    decltype(calls_)().swap(calls_);  // (= {} would keep the room)
    decltype(tableEntries_)().swap(tableEntries_);
    decltype(tableBlocks_)().swap(tableBlocks_);
}

std::optional<std::string> Tracer::run() {
    out_ = TraceResult{};
    if (in_.romSize >= outsideKey) return std::string("the image is too large to trace (2 GiB or more)");
    out_.flags.assign(in_.romSize, 0);
    out_.mapping = in_.mapping;
    if (in_.labelEntries != nullptr) {
        if (auto error = declare()) return error;
    }

    // Entries first, then the code named by label files, then the tables;
    // the stack is worked from its top, so they are pushed in reverse.
    for (const CpuAddress& entry : in_.entries) push(entry, LabelKind::Loc, nullptr), drain();
    for (const LabelEntry* entry : codeEntries_) push(entry->start, LabelKind::Loc, nullptr), drain();
    for (const auto& [range, entry] : codeRanges_) {
        // Every byte of a code range is code: trace from its start, then from
        // each byte the trace has not reached.
        for (std::uint32_t f = range.first; f <= range.last;) {
            if (out_.isCode(f) || (out_.flags[f] & AlternateStart)) {
                ++f;
                continue;
            }
            const CpuAddress at{range.start.segment,
                                static_cast<std::uint16_t>(range.start.offset + (f - range.first))};
            push(at, f == range.first ? LabelKind::Loc : LabelKind::None, nullptr);
            drain();
            if (!out_.isCode(f)) ++f;
        }
    }
    for (const DeclaredRange& range : out_.ranges) {
        if (range.kind == RangeKind::Ptr16 || range.kind == RangeKind::Ptr32) {
            followTable(range);
            drain();
        }
    }
    // The boot ROM of a console or a loader enters some images at their
    // first bytes: a far jump there, at offset 0x00 or 0x10, into the ROM.
    for (const std::uint32_t at : {0x00u, 0x10u}) {
        if (at + 5 > in_.romSize || in_.rom[at] != 0xEA) continue;
        const CpuAddress jumpTarget{static_cast<std::uint16_t>(in_.rom[at + 3] | (in_.rom[at + 4] << 8)),
                                    static_cast<std::uint16_t>(in_.rom[at + 1] | (in_.rom[at + 2] << 8))};
        if (!fileOf(jumpTarget)) continue;
        Guess g;
        g.entry = map_.cpuAddress(at);
        g.how = at == 0 ? "far jump at the start of the image" : "far jump at offset 0x10 of the image";
        guess(std::move(g));
    }
    proveGuesses();
    // Tables found on the way, one at a time (a second use of a table finds
    // it listed), and those found on the paths their entries lead to.
    for (std::size_t k = 0; k < foundUses_.size(); ++k) {
        const FoundUse found = foundUses_[k];
        followFoundTable(found);
        proveGuesses();
    }
    std::vector<Item>().swap(work_);  // its room goes to the labels (= {} would keep it)
    nameCalledTables();
    finish();
    return std::nullopt;
}

}  // namespace morvanto::analysis::tracing
