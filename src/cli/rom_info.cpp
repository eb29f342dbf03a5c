/*
 * Builds a report of a WonderSwan ROM's footer (its last bytes) and renders it three ways:
 * labelled text, JSON, and one listing line per footer field. makeFooterReport fills a
 * FooterReport once, with the parsed footer, a checksum computed over the whole image and the
 * place the reset jump leads with the given bank registers. footerText, footerJson and
 * footerFields only read that report. Each looks up the publisher, save type and mapper names, and
 * prints "unknown" or null for codes without an entry. printRomInfo reads the whole ROM, refuses
 * an image shorter than the footer and warns when the size code disagrees with the file. It then
 * writes the report to standard output, or to an output file that is committed only after every
 * byte has been written.
 */
#include "cli/rom_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "cli/console.h"
#include "cli/run.h"
#include "output/output_file.h"

namespace morvanto::cli {

using output::OutputFile;
namespace {

namespace ws = morvanto::wonderswan;

// Writes "0x" and then at least `digits` uppercase hex digits, zero-padded; hex(0x1F) gives "0x1F"
// and hex(0x1F, 4) gives "0x001F". Longer values are not cut, and 24 characters hold "0x", 16
// digits and the NUL.
std::string hex(std::uint64_t value, int digits = 2) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A null name becomes the JSON literal null, not a quoted string.
std::string jsonNameOrNull(const char* name) { return name ? jsonString(name) : "null"; }

// Takes whenSet when any bit of the field's mask is set in flags.
const char* flagValue(const ws::FlagField& field, std::uint8_t flags) {
    return (flags & field.mask) ? field.whenSet : field.whenClear;
}

// Searches flagFields linearly for a matching key and returns nullptr when none matches;
// footerJson writes that case as null.
const ws::FlagField* flagField(const char* key) {
    for (const ws::FlagField& f : ws::flagFields())
        if (std::strcmp(f.key, key) == 0) return &f;
    return nullptr;
}

// Gives the SEG:OFF address and a note when the first byte is not a far jump. It then names one of
// three places: a file offset inside the image, a ROM offset in the padding before the image, or
// the memory region of the linear address.
std::string resetText(const FooterReport& r) {
    const ws::Footer& f = r.footer;
    std::string text = ws::formatCpuAddress({f.resetSegment, f.resetOffset});
    if (!f.resetIsFarJump()) text += " (no far jump: first byte " + hex(f.resetOpcode) + ")";
    if (r.reset.inImage) {
        text += " = file offset " + hex(r.reset.fileOffset, 5);
    } else if (r.reset.rom) {
        text += " = ROM offset " + hex(r.reset.romOffset, 5) + ", in the padding before the image";
    } else {
        text += std::string(" = ") + ws::regionOf(f.resetLinear()).name + ", not ROM";
    }
    return text;
}

std::string versionText(const ws::Footer& f) {
    return "version " + std::to_string(f.versionNumber()) + ", internal EEPROM write protection " +
           (f.eepromWriteProtectOff() ? "off" : "on");
}

// The file's size is added only on a mismatch. An unknown code never matches, so it reads "unknown
// code; the file has N bytes".
std::string romSizeText(const FooterReport& r) {
    const ws::RomSizeCode* size = ws::findRomSize(r.footer.romSizeCode);
    std::string text = size ? std::string(size->name) + " (" + std::to_string(size->bytes) + " bytes)" : "unknown code";
    if (!r.romSizeMatches()) text += "; the file has " + std::to_string(r.fileSize) + " bytes";
    return text;
}

std::string namedCode(const char* name) { return name ? name : "unknown"; }

// Lists each flag field's name and its value, comma-separated, in the order flagFields gives them.
std::string flagsText(std::uint8_t flags) {
    std::string text;
    for (const ws::FlagField& field : ws::flagFields()) {
        if (!text.empty()) text += ", ";
        text += std::string(field.field) + " " + flagValue(field, flags);
    }
    return text;
}

std::string checksumText(const FooterReport& r) {
    return "stored " + hex(r.footer.storedChecksum, 4) + ", computed " + hex(r.computedChecksum, 4) + ": " +
           (r.checksumOk() ? "ok" : "MISMATCH");
}

// Returns empty when the maintenance byte is valid and the splash is not skipped; callers then
// print only the label or the hex byte. With both conditions the two texts are joined by "; ".
std::string maintenanceText(const ws::Footer& f) {
    std::string text;
    if (!f.maintenanceValid()) text = "bits 0-3 set: the console refuses the cartridge";
    if (f.skipsSplash()) text += std::string(text.empty() ? "" : "; ") + "boot splash skipped";
    return text;
}

}  // namespace

// An unknown size code counts as a mismatch, so both the warning and matchesFile fire for it.
bool FooterReport::romSizeMatches() const {
    const ws::RomSizeCode* size = ws::findRomSize(footer.romSizeCode);
    return size != nullptr && size->bytes == fileSize;
}

// Precondition: the image holds at least ws::footerSize bytes, which printRomInfo checks before
// calling. The reset target is located with a RomMapping built from the image's size and the given
// banks, so other bank settings can move it.
FooterReport makeFooterReport(const std::vector<std::uint8_t>& image, const ws::BankRegisters& banks) {
    FooterReport r;
    r.fileSize = image.size();
    ws::Footer::fromImage(image, r.footer);
    r.computedChecksum = ws::checksum(image.data(), image.size());
    r.banks = banks;
    r.reset = ws::RomMapping(image.size(), banks).locate({r.footer.resetSegment, r.footer.resetOffset});
    return r;
}

// The sizes add up to 16 bytes: 5 for the reset jump, 2 for the checksum and 1 for each of the
// other nine fields. Unlike footerText, these meanings carry no hex values.
std::vector<FooterField> footerFields(const FooterReport& r) {
    const ws::Footer& f = r.footer;
    const std::string maintenance = maintenanceText(f);
    const ws::NamedCode* publisher = ws::findPublisher(f.publisher);
    const ws::SaveTypeCode* save = ws::findSaveType(f.saveTypeCode);
    const ws::NamedCode* mapper = ws::findMapper(f.mapper);
    std::vector<FooterField> fields = {
        {ws::FooterResetJump, 5, "reset entry: " + resetText(r)},
        {ws::FooterMaintenance, 1, "maintenance" + (maintenance.empty() ? "" : ": " + maintenance)},
        {ws::FooterPublisher, 1, "publisher id: " + namedCode(publisher ? publisher->name : nullptr)},
        {ws::FooterColor, 1, std::string("colour: ") + (f.supportsColor() ? "supported" : "mono only")},
        {ws::FooterGameId, 1, "game id"},
        {ws::FooterVersion, 1, versionText(f)},
        {ws::FooterRomSize, 1, "ROM size: " + romSizeText(r)},
        {ws::FooterSaveType, 1, "save type: " + namedCode(save ? save->name : nullptr)},
        {ws::FooterFlags, 1, "flags: " + flagsText(f.flags)},
        {ws::FooterMapper, 1, "mapper: " + namedCode(mapper ? mapper->name : nullptr)},
        {ws::FooterChecksum, 2, "checksum " + checksumText(r)},
    };
    return fields;
}

// Each label is padded (or cut) to 14 columns, so "publisher id" (12 characters) gets two spaces.
// The flags byte is shown once in hex, then as one line per flag field labelled with that field's
// name.
std::string footerText(const FooterReport& r) {
    const ws::Footer& f = r.footer;
    const ws::NamedCode* publisher = ws::findPublisher(f.publisher);
    const ws::SaveTypeCode* save = ws::findSaveType(f.saveTypeCode);
    const ws::NamedCode* mapper = ws::findMapper(f.mapper);
    const std::string maintenance = maintenanceText(f);
    std::string out;
    auto line = [&](const char* label, const std::string& value) {
        std::string l = label;
        l.resize(14, ' ');
        out += l + value + "\n";
    };
    line("file size", std::to_string(r.fileSize) + " bytes");
    line("reset entry", resetText(r));
    line("maintenance", hex(f.maintenance) + (maintenance.empty() ? "" : " " + maintenance));
    line("publisher id", hex(f.publisher) + " " + namedCode(publisher ? publisher->name : nullptr));
    line("colour", hex(f.color) + (f.supportsColor() ? " supported" : " mono only"));
    line("game id", hex(f.gameId));
    line("version", hex(f.version) + " " + versionText(f));
    line("ROM size", hex(f.romSizeCode) + " " + romSizeText(r));
    line("save type", hex(f.saveTypeCode) + " " + namedCode(save ? save->name : nullptr));
    line("flags", hex(f.flags));
    for (const ws::FlagField& field : ws::flagFields()) line(field.field, flagValue(field, f.flags));
    line("mapper", hex(f.mapper) + " " + namedCode(mapper ? mapper->name : nullptr));
    line("checksum", checksumText(r));
    return out;
}

// Builds the JSON by hand, with a fixed key order and every number in decimal. fileOffset is null
// when the reset target lies outside the image, and unknown codes give null names and bytes.
std::string footerJson(const FooterReport& r) {
    const ws::Footer& f = r.footer;
    const ws::NamedCode* publisher = ws::findPublisher(f.publisher);
    const ws::RomSizeCode* size = ws::findRomSize(f.romSizeCode);
    const ws::SaveTypeCode* save = ws::findSaveType(f.saveTypeCode);
    const ws::NamedCode* mapper = ws::findMapper(f.mapper);
    auto flag = [&](const char* key) {
        const ws::FlagField* field = flagField(key);
        return field ? jsonString(flagValue(*field, f.flags)) : std::string("null");
    };
    auto b = [](bool value) { return std::string(value ? "true" : "false"); };
    auto n = [](std::uint64_t value) { return std::to_string(value); };

    std::string out = "{\n";
    out += "  \"fileSize\": " + n(r.fileSize) + ",\n";
    out += "  \"resetEntry\": {\"farJump\": " + b(f.resetIsFarJump()) + ", \"segment\": " + n(f.resetSegment) +
           ", \"offset\": " + n(f.resetOffset) + ", \"address\": " +
           jsonString(ws::formatCpuAddress({f.resetSegment, f.resetOffset})) +
           ", \"linear\": " + n(f.resetLinear()) +
           ", \"fileOffset\": " + (r.reset.inImage ? n(r.reset.fileOffset) : "null") + "},\n";
    out += "  \"maintenance\": {\"code\": " + n(f.maintenance) + ", \"valid\": " + b(f.maintenanceValid()) +
           ", \"skipsSplash\": " + b(f.skipsSplash()) + "},\n";
    out += "  \"publisher\": {\"code\": " + n(f.publisher) + ", \"name\": " +
           jsonNameOrNull(publisher ? publisher->name : nullptr) + "},\n";
    out += "  \"color\": {\"code\": " + n(f.color) + ", \"supported\": " + b(f.supportsColor()) + "},\n";
    out += "  \"gameId\": " + n(f.gameId) + ",\n";
    out += "  \"version\": {\"code\": " + n(f.version) + ", \"number\": " + n(f.versionNumber()) +
           ", \"eepromWriteProtectOff\": " + b(f.eepromWriteProtectOff()) + "},\n";
    out += "  \"romSize\": {\"code\": " + n(f.romSizeCode) + ", \"bytes\": " + (size ? n(size->bytes) : "null") +
           ", \"name\": " + jsonNameOrNull(size ? size->name : nullptr) +
           ", \"matchesFile\": " + b(r.romSizeMatches()) + "},\n";
    out += "  \"saveType\": {\"code\": " + n(f.saveTypeCode) + ", \"name\": " +
           jsonNameOrNull(save ? save->name : nullptr) + ", \"bytes\": " + (save ? n(save->bytes) : "null") + "},\n";
    out += "  \"flags\": " + n(f.flags) + ",\n";
    // Looked up by key, so a key missing from flagFields yields null rather than failing.
    out += "  \"orientation\": " + flag("orientation") + ",\n";
    out += "  \"busWidth\": " + flag("busWidth") + ",\n";
    out += "  \"waitState\": " + flag("waitState") + ",\n";
    out += "  \"mapper\": {\"code\": " + n(f.mapper) + ", \"name\": " +
           jsonNameOrNull(mapper ? mapper->name : nullptr) + "},\n";
    out += "  \"checksum\": {\"stored\": " + n(f.storedChecksum) + ", \"computed\": " + n(r.computedChecksum) +
           ", \"ok\": " + b(r.checksumOk()) + "}\n";
    out += "}\n";
    return out;
}

// Returns 1 when reading fails, when the image is too short, or when opening or writing the output
// fails, and 0 otherwise. A size mismatch only warns.
int printRomInfo(const RunParameters& p) {
    std::vector<std::uint8_t> image;
    if (!readWholeRom(p, image)) return 1;
    if (image.size() < ws::footerSize) {
        explain(p.inputPath, std::to_string(image.size()) +
                                 " bytes: too short for a WonderSwan ROM footer (the last 16 bytes)");
        return 1;
    }
    const FooterReport report = makeFooterReport(image, p.wonderswan.banks);
    if (!report.romSizeMatches()) {
        const ws::RomSizeCode* size = ws::findRomSize(report.footer.romSizeCode);
        warn("the footer's ROM size code " + hex(report.footer.romSizeCode) + " (" +
             (size ? size->name : "unknown") + ") disagrees with the size of \"" + p.inputPath + "\" (" +
             std::to_string(report.fileSize) + " bytes)");
    }
    // The text is built in full before any output is opened, so a failure to open leaves no
    // partial report behind.
    const std::string text = p.wonderswan.json ? footerJson(report) : footerText(report);

    // Without -o, or when -o names standard output, the report goes to std::cout.
    const bool toFile = p.wonderswan.outputGiven && !listingIsStandardOutput(p.outputPath);
    if (!toFile) {
        std::cout << text << std::flush;
        return 0;
    }
    // Never over the ROM itself (checked with the run's other files before
    // the run), and the old report stays until the new one is complete.
    OutputFile out;
    if (!out.open(p.outputPath)) {
        say("Failed to open output file \"" + p.outputPath + "\".");
        explain(p.outputPath, out.reason());
        return 1;
    }
    // Keeps writing after partial writes and retries after EINTR. A write that returns 0 is taken
    // as EIO, so the loop cannot spin forever.
    std::size_t done = 0;
    int writeError = 0;
    while (writeError == 0 && done < text.size()) {
        const ssize_t n = ::write(out.descriptor(), text.data() + done, text.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n == 0) writeError = EIO;
        else if (errno != EINTR) writeError = errno;
    }
    // Commit is attempted only when every byte was written, because the || stops at the first true
    // operand. The reason is taken before discard, and discard drops the incomplete file.
    if (writeError != 0 || !out.commit()) {
        const std::string reason = writeError != 0 ? std::strerror(writeError) : out.reason();
        out.discard();
        say("Failed to write output file \"" + p.outputPath + "\".");
        explain(p.outputPath, reason);
        return 1;
    }
    return 0;
}

}  // namespace morvanto::cli
