// The ROM footer as a person (or a script) reads it: --info, --info --json,
// and the footer lines of an annotated listing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "wonderswan/footer.h"
#include "wonderswan/mapping.h"

namespace morvanto::cli {

struct FooterReport {
    std::uint64_t fileSize = 0;
    wonderswan::Footer footer;
    std::uint16_t computedChecksum = 0;
    wonderswan::BankRegisters banks;
    wonderswan::Location reset;  // where the reset jump leads with those banks

    bool checksumOk() const { return computedChecksum == footer.storedChecksum; }
    // The footer's ROM size code names exactly the file's size.
    bool romSizeMatches() const;
};

// The report of an image of at least 16 bytes.
FooterReport makeFooterReport(const std::vector<std::uint8_t>& image, const wonderswan::BankRegisters& banks);

// One footer field as a listing line shows it.
struct FooterField {
    std::uint8_t offset;  // in the footer
    std::uint8_t size;    // bytes
    std::string meaning;  // "publisher id 0x01: Bandai"
};
std::vector<FooterField> footerFields(const FooterReport& report);

std::string footerText(const FooterReport& report);
std::string footerJson(const FooterReport& report);

// --info: reads the ROM, prints the report (to the -o file when one is named,
// else to standard output) and returns the exit status.
int printRomInfo(const RunParameters& parameters);

}  // namespace morvanto::cli
