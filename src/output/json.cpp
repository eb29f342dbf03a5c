/*
 * Writes the trace as one JSON object: header fields, the map with its byte counts per kind,
 * labels with their callers, shared caller runs, declared ranges, suspect paths, path ends,
 * alternate decodes, and every decoded instruction with its text and operands. Output is built in
 * a string, which is handed to the ListingWriter whenever it passes 64 KiB and once at the end.
 * SharedRuns lets a caller run held by several labels be written only once. Resolver connects the
 * formatter's symbol lookups to the document, so each instruction can name the label of its
 * target.
 */
#include "output/json.h"

#include <algorithm>
#include <array>
#include <map>
#include <cstdio>
#include <string_view>

#include "morvanto/decoder.h"

namespace morvanto::output {
namespace {

void appendString(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
}

// Segment and offset as four uppercase hexadecimal digits each, separated by a colon: segment
// 0xF000 and offset 0x10 give "F000:0010".
std::string address(CpuAddress a) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", a.segment, a.offset);
    return text;
}

void appendAddress(std::string& out, CpuAddress a) { appendString(out, address(a)); }

void appendField(std::string& out, const char* name) {
    out += '"';
    out += name;
    out += "\":";
}

// Any kind without a case here, None included, is written as "none".
const char* labelKindName(analysis::LabelKind kind) {
    switch (kind) {
    case analysis::LabelKind::Sub: return "sub";
    case analysis::LabelKind::Loc: return "loc";
    case analysis::LabelKind::Data: return "data";
    case analysis::LabelKind::None: break;
    }
    return "none";
}

// A value without a case gives the empty string, and so does the same fallback in
// registerClassName.
const char* flowName(FlowKind kind) {
    switch (kind) {
    case FlowKind::FallThrough: return "fallthrough";
    case FlowKind::Jump: return "jump";
    case FlowKind::ConditionalJump: return "conditional";
    case FlowKind::Call: return "call";
    case FlowKind::Return: return "return";
    case FlowKind::InterruptReturn: return "iret";
    case FlowKind::SoftwareInterrupt: return "interrupt";
    case FlowKind::Halt: return "halt";
    case FlowKind::Loop: return "loop";
    }
    return "";
}

const char* registerClassName(RegisterClass cls) {
    switch (cls) {
    case RegisterClass::None: return "none";
    case RegisterClass::Gpr8: return "gpr8";
    case RegisterClass::Gpr16: return "gpr16";
    case RegisterClass::Gpr32: return "gpr32";
    case RegisterClass::Gpr64: return "gpr64";
    case RegisterClass::Segment: return "segment";
    case RegisterClass::Control: return "control";
    case RegisterClass::Debug: return "debug";
    case RegisterClass::X87: return "x87";
    case RegisterClass::Mmx: return "mmx";
    case RegisterClass::Xmm: return "xmm";
    case RegisterClass::Ymm: return "ymm";
    }
    return "";
}

void appendRegister(std::string& out, const Register& reg) {
    out += "{\"class\":\"";
    out += registerClassName(reg.cls);
    out += "\",\"number\":" + std::to_string(reg.number) + '}';
}

// Indexed by the memory operand's segment number; appendOperand writes "?" for any number from 6
// up.
constexpr std::array<const char*, 6> segmentNames = {"es", "cs", "ss", "ds", "fs", "gs"};

// Writes one object per operand, with fields chosen by kind. A memory operand gets base only when
// it has one, and index with its scale only when it has one. Its displacement, displacement size,
// address size and access size are always written.
void appendOperand(std::string& out, const Operand& op) {
    out += "{\"kind\":";
    switch (op.kind) {
    case OperandKind::Register:
        out += "\"register\",\"register\":";
        appendRegister(out, op.reg);
        break;
    case OperandKind::Memory:
        out += "\"memory\",\"segment\":\"";
        out += op.mem.segment < segmentNames.size() ? segmentNames[op.mem.segment] : "?";
        out += "\",\"override\":";
        out += op.mem.segmentOverride ? "true" : "false";
        if (op.mem.base.cls != RegisterClass::None) {
            out += ",\"base\":";
            appendRegister(out, op.mem.base);
        }
        if (op.mem.index.cls != RegisterClass::None) {
            out += ",\"index\":";
            appendRegister(out, op.mem.index);
            out += ",\"scale\":" + std::to_string(op.mem.scale);
        }
        out += ",\"displacement\":" + std::to_string(op.mem.displacement);
        out += ",\"displacementSize\":" + std::to_string(op.mem.displacementSize);
        out += ",\"addressSize\":" + std::to_string(op.mem.addressSize);
        out += ",\"size\":" + std::to_string(op.mem.size);
        break;
    case OperandKind::Immediate:
        out += "\"immediate\",\"value\":" + std::to_string(op.imm.value);
        out += ",\"size\":" + std::to_string(op.imm.size) + ",\"width\":" + std::to_string(op.imm.width);
        break;
    case OperandKind::Branch:
        out += "\"branch\",\"targetOffset\":" + std::to_string(op.branch.targetOffset);
        out += ",\"target\":" + std::to_string(op.branch.target);
        break;
    case OperandKind::FarPointer:
        out += "\"far\",\"segment\":" + std::to_string(op.far.segment) + ",\"offset\":" + std::to_string(op.far.offset);
        break;
    case OperandKind::Invalid: out += "\"invalid\""; break;
    case OperandKind::None: out += "\"none\""; break;
    }
    out += '}';
}

// Context for the formatter's symbol callback. document gives the lookup, and instruction is the
// file offset of the instruction being formatted. last is the label most recently found, which
// writeJson reads after formatting as the instruction's target.
struct Resolver {
    const Document* document;
    std::uint32_t instruction = 0;
    const Label* last = nullptr;  // the label of the last target resolved
};

// Looks a linear target up as seen from the current instruction and returns null when there is no
// label. A hit is stored in last; a later miss leaves last unchanged, so last keeps the most
// recent hit across several queries.
const char* resolve(void* context, const SymbolQuery& query) {
    auto* r = static_cast<Resolver*>(context);
    const Label* label = r->document->targetLabel(r->instruction, query.linear);
    if (label) r->last = label;
    return label ? label->name.c_str() : nullptr;
}

// The runs of callers that several labels share (the calls through a table
// reach every entry of it): written once, under "callerRuns", and named by
// their index from each label, so that a table of many entries read by many
// calls costs its entries plus its calls, not their product.
class SharedRuns {
public:
    // Makes two passes over all labels. The first counts how many times each non-empty run is
    // held. The second gives an index, in label order, to each run held at least twice, once per
    // run. For example, 100 table entries holding one 50-caller run yield one shared run, named
    // 100 times by index.
    explicit SharedRuns(const std::vector<analysis::Label>& labels) {
        std::map<Key, std::uint32_t> uses;
        for (const analysis::Label& label : labels)
            for (std::size_t k = 0; k < label.callers.runCount(); ++k)
                if (const auto run = label.callers.run(k); !run.empty()) ++uses[keyOf(run)];
        for (const analysis::Label& label : labels)
            for (std::size_t k = 0; k < label.callers.runCount(); ++k) {
                const auto run = label.callers.run(k);
                if (run.empty() || uses[keyOf(run)] < 2 || ids_.count(keyOf(run)) != 0) continue;
                ids_.emplace(keyOf(run), static_cast<std::uint32_t>(runs_.size()));
                runs_.push_back(run);
            }
    }
    // The index of a shared run, or -1.
    long idOf(analysis::CallerList::Run run) const {
        const auto it = ids_.find(keyOf(run));
        return it == ids_.end() ? -1 : static_cast<long>(it->second);
    }
    const std::vector<analysis::CallerList::Run>& runs() const { return runs_; }

private:
    using Key = std::pair<const CpuAddress*, std::size_t>;
    // The key is the run's data pointer and length, so two runs count as the same only when they
    // are the same storage, not merely equal contents.
    static Key keyOf(analysis::CallerList::Run run) { return {run.data(), run.size()}; }
    std::map<Key, std::uint32_t> ids_;
    std::vector<analysis::CallerList::Run> runs_;
};

}  // namespace

// Returns the document's instruction count, which is also written as instructionCount at the end.
std::size_t writeJson(ListingWriter& out, Document& document, const JsonOptions& options) {
    const analysis::TraceResult& trace = document.trace();
    std::string text;
    text.reserve(1 << 16);
    // Hands the buffer to the writer and empties it. The checks call this after a whole label,
    // caller or instruction, so the buffer can pass 64 KiB by one item.
    auto flush = [&] {
        out.writeText(text.data(), text.size());
        text.clear();
    };

    text += "{\"format\":\"morvanto traced ROM\",\"version\":2,\n";
    appendField(text, "input");
    appendString(text, options.input);
    text += ",\"romSize\":" + std::to_string(document.romSize());
    // Clamped to end, as in the HTML page, so first is never greater than end.
    text += ",\"first\":" + std::to_string(std::min(document.first(), document.end()));
    text += ",\"end\":" + std::to_string(document.end());
    text += ",\"cpu\":";
    text += document.options().cpu == CpuMode::V30MZ ? "\"v30mz\"" : "\"x86\"";
    text += ",\n";

    // The map and its byte counts.
    const std::vector<MapRegion> regions = document.map();
    std::array<std::uint64_t, mapKindCount> bytes{};
    for (const MapRegion& region : regions) bytes[static_cast<std::size_t>(region.kind)] += region.size;
    text += "\"bytes\":{";
    for (int k = 0; k < mapKindCount; ++k) {
        if (k > 0) text += ',';
        appendString(text, mapKindName(static_cast<MapKind>(k)));
        text += ':' + std::to_string(bytes[k]);
    }
    text += "},\n\"map\":[";
    // Each region is written as [first, size, kind name], in decimal and in the document's map
    // order.
    for (std::size_t k = 0; k < regions.size(); ++k) {
        if (k > 0) text += ',';
        text += '[' + std::to_string(regions[k].first) + ',' + std::to_string(regions[k].size) + ',';
        appendString(text, mapKindName(regions[k].kind));
        text += ']';
    }
    text += "],\n\"labels\":[";
    // Built before any label is written, so each label can name shared runs by index; the runs
    // themselves are written after all labels.
    const SharedRuns shared(trace.labels);
    std::vector<CpuAddress> own;
    std::vector<long> runIds;
    for (std::size_t k = 0; k < trace.labels.size(); ++k) {
        const Label& label = trace.labels[k];
        text += k > 0 ? ",\n" : "\n";
        text += "{\"name\":";
        appendString(text, label.name);
        text += ",\"address\":";
        appendAddress(text, label.address);
        text += ",\"inRom\":";
        text += label.inRom ? "true" : "false";
        // A label inside the ROM gives its file offset, and one outside it gives its linear
        // address.
        if (label.inRom) text += ",\"file\":" + std::to_string(label.fileOffset);
        else text += ",\"linear\":" + std::to_string(label.linear);
        text += ",\"kind\":\"";
        text += labelKindName(label.kind);
        text += "\",\"user\":";
        text += label.user ? "true" : "false";
        text += ",\"suspect\":";
        text += label.suspect ? "true" : "false";
        text += ",\"how\":";
        appendString(text, label.how);
        text += ",\"comment\":";
        appendString(text, label.comment);
        // The callers of its own runs, then the shared runs it reads.
        own.clear();
        runIds.clear();
        // Runs that several labels hold are named by index. The callers of every other non-empty
        // run are merged into own.
        for (std::size_t r = 0; r < label.callers.runCount(); ++r) {
            const auto run = label.callers.run(r);
            if (run.empty()) continue;
            if (const long id = shared.idOf(run); id >= 0) runIds.push_back(id);
            else own.insert(own.end(), run.begin(), run.end());
        }
        // Merged runs may overlap. The callers are therefore sorted by callerBefore, and callers
        // equal under it (neither before the other) collapse to one entry.
        std::sort(own.begin(), own.end(), analysis::callerBefore);
        own.erase(std::unique(own.begin(), own.end(),
                              [](CpuAddress a, CpuAddress b) { return !analysis::callerBefore(a, b) && !analysis::callerBefore(b, a); }),
                  own.end());
        text += ",\"callers\":[";
        for (std::size_t c = 0; c < own.size(); ++c) {
            if (c > 0) text += ',';
            appendAddress(text, own[c]);
        }
        text += "],\"callerRuns\":[";
        for (std::size_t c = 0; c < runIds.size(); ++c) {
            if (c > 0) text += ',';
            text += std::to_string(runIds[c]);
        }
        text += "]}";
        if (text.size() > (1 << 16)) flush();
    }
    text += "],\n\"callerRuns\":[";
    for (std::size_t k = 0; k < shared.runs().size(); ++k) {
        text += k > 0 ? ",\n[" : "\n[";
        bool firstCaller = true;
        for (const CpuAddress caller : shared.runs()[k]) {
            if (!firstCaller) text += ',';
            firstCaller = false;
            appendAddress(text, caller);
            // A shared run can be very long, so the buffer is checked after each caller rather
            // than after each run.
            if (text.size() > (1 << 16)) flush();
        }
        text += ']';
    }
    text += "],\n\"ranges\":[";
    for (std::size_t k = 0; k < trace.ranges.size(); ++k) {
        const analysis::DeclaredRange& range = trace.ranges[k];
        text += k > 0 ? ",\n" : "\n";
        text += "{\"first\":" + std::to_string(range.first) + ",\"last\":" + std::to_string(range.last);
        text += ",\"start\":";
        appendAddress(text, range.start);
        text += ",\"kind\":";
        appendString(text, analysis::kindName(range.kind));
        text += ",\"found\":";
        text += range.found ? "true" : "false";
        text += ",\"how\":";
        appendString(text, range.how);
        text += '}';
    }
    text += "],\n\"suspects\":[";
    for (std::size_t k = 0; k < trace.suspects.size(); ++k) {
        const analysis::SuspectPath& path = trace.suspects[k];
        text += k > 0 ? ",\n" : "\n";
        text += "{\"start\":";
        appendAddress(text, path.start);
        text += ",\"at\":";
        appendAddress(text, path.at);
        text += ",\"file\":" + std::to_string(path.fileOffset) + ",\"reason\":";
        appendString(text, path.reason);
        text += '}';
    }
    text += "],\n\"pathEnds\":[";
    for (std::size_t k = 0; k < trace.pathEnds.size(); ++k) {
        const analysis::PathEnd& end = trace.pathEnds[k];
        text += k > 0 ? ",\n" : "\n";
        text += "{\"file\":" + std::to_string(end.fileOffset) + ",\"at\":";
        appendAddress(text, end.at);
        text += ",\"reason\":";
        appendString(text, end.reason);
        text += '}';
    }
    text += "],\n\"alternates\":[";
    for (std::size_t k = 0; k < trace.alternates.size(); ++k) {
        const analysis::AlternateDecode& alt = trace.alternates[k];
        text += k > 0 ? ",\n" : "\n";
        text += "{\"file\":" + std::to_string(alt.fileOffset) + ",\"address\":";
        appendAddress(text, alt.address);
        text += ",\"length\":" + std::to_string(alt.length) + '}';
    }
    text += "],\n\"instructions\":[";
    // Everything before the instructions goes out here, leaving the buffer empty for the code
    // items.
    flush();

    // The instructions, from the document's code items.
    Formatter formatter(Syntax::Intel);
    Resolver resolver{&document};
    formatter.setSymbolResolver(resolve, &resolver);
    const std::uint8_t* rom = document.rom();
    bool firstInstruction = true;
    // rewind restarts the walk, and next advances it for as long as it returns true. Each step
    // exposes a set of items, of which only code items are written.
    for (document.rewind(); document.next();) {
        for (const Item& item : document.items()) {
            if (item.kind != ItemKind::Code) continue;
            const CodeItem& code = document.codeItem(item);
            Instruction insn;
            document.decode(item, insn);
            // The resolver is pointed at this instruction and cleared before formatting, so a
            // target found for an earlier instruction cannot be reported for this one.
            resolver.instruction = item.file;
            resolver.last = nullptr;
            char line[256];
            formatter.format(insn, line, sizeof line);
            text += firstInstruction ? "\n" : ",\n";
            firstInstruction = false;
            text += "{\"file\":" + std::to_string(item.file) + ",\"address\":";
            appendAddress(text, code.address);
            text += ",\"bytes\":\"";
            // Bytes are written as lowercase hex pairs and stop at the ROM's end, so an
            // instruction whose length runs past the end lists only the bytes inside the ROM.
            for (std::uint32_t k = 0; k < code.length && item.file + k < document.romSize(); ++k) {
                char pair[4];
                std::snprintf(pair, sizeof pair, "%02x", rom[item.file + k]);
                text += pair;
            }
            text += "\",\"text\":";
            appendString(text, line);
            text += ",\"mnemonic\":";
            appendString(text, insn.intelName ? insn.intelName : "");
            text += ",\"status\":\"";
            // Any status other than Ok or Undefined is written as "truncated".
            text += insn.status == DecodeStatus::Ok ? "ok" : insn.status == DecodeStatus::Undefined ? "undefined" : "truncated";
            text += "\",\"flow\":{\"kind\":\"";
            text += flowName(insn.flow.kind);
            text += "\",\"far\":";
            text += insn.flow.far ? "true" : "false";
            text += ",\"indirect\":";
            text += insn.flow.indirect ? "true" : "false";
            text += "},\"operands\":[";
            for (int k = 0; k < insn.operandCount; ++k) {
                if (k > 0) text += ',';
                appendOperand(text, insn.operands[k]);
            }
            text += ']';
            // Written only when formatting resolved at least one target to a label.
            if (resolver.last) {
                text += ",\"target\":";
                appendString(text, resolver.last->name);
            }
            // Names of the data this instruction reads, taken from the document's name table and
            // written only when there are any.
            if (code.dataNames.count > 0) {
                text += ",\"data\":[";
                const Label* const* names = document.names(code.dataNames);
                for (std::uint32_t k = 0; k < code.dataNames.count; ++k) {
                    if (k > 0) text += ',';
                    appendString(text, names[k]->name);
                }
                text += ']';
            }
            // An annotation index of 0 means no note; any other index is looked up as text.
            if (code.annotation != 0) {
                text += ",\"note\":";
                appendString(text, document.text(code.annotation));
            }
            text += '}';
            if (text.size() > (1 << 16)) flush();
        }
    }
    text += "\n],\"instructionCount\":" + std::to_string(document.instructionCount()) + "}\n";
    flush();
    return document.instructionCount();
}

}  // namespace morvanto::output
