// Program entry of morvanto: banner, command line, then usage text or a run.
#include <iostream>
#include <string>

#include "cli/checksum_run.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/nasm_run.h"
#include "cli/run.h"
#include "cli/run_files.h"
#include "morvanto/version.h"

int main(int argc, char** argv) {
    using morvanto::cli::CommandLineOutcome;

    const CommandLineOutcome outcome = morvanto::cli::parseCommandLine(argc, argv);
    const morvanto::cli::RunParameters& p = outcome.parameters;

    // A listing (or a footer report) written to standard output keeps it to
    // itself: the banner and the run's messages go to standard error then.
    if (outcome.action == CommandLineOutcome::Action::Run) {
        const bool reportToStandardOutput =
            p.wonderswan.info && p.wonderswan.json &&
            (!p.wonderswan.outputGiven || morvanto::cli::listingIsStandardOutput(p.outputPath));
        morvanto::cli::sendMessagesToStandardError(reportToStandardOutput ||
                                                   morvanto::cli::listingIsStandardOutput(p.outputPath));
    }
    morvanto::cli::setQuiet(outcome.quiet && outcome.action != CommandLineOutcome::Action::Version);
    morvanto::cli::inform("morvanto v" + std::to_string(MORVANTO_VERSION_MAJOR) + '.' +
                          std::to_string(MORVANTO_VERSION_MINOR) + '.' + std::to_string(MORVANTO_VERSION_PATCH));
    switch (outcome.action) {
    case CommandLineOutcome::Action::Rejected:
        std::cerr << (outcome.ours ? "morvanto: " : "") << outcome.text << std::endl;
        for (const std::string& note : outcome.notes) std::cerr << "morvanto: " << note << std::endl;
        return 1;
    case CommandLineOutcome::Action::Usage:
        std::cout << outcome.text << std::endl;
        return 0;
    case CommandLineOutcome::Action::Version:
        return 0;
    case CommandLineOutcome::Action::Run:
        break;
    }
    for (const std::string& note : outcome.notes) std::cerr << "morvanto: note: " << note << std::endl;
    if (p.wonderswan.fixChecksum) return morvanto::cli::fixChecksum(p);
    // No output over an input, nor two outputs in one file.
    if (!morvanto::cli::checkRunFiles(p)) return 1;
    if (p.nasm && !p.wonderswan.info) return morvanto::cli::runNasm(p);
    return morvanto::cli::runDisassembly(p);
}
