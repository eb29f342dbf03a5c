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

    // A listing written to standard output keeps it to itself: the banner
    // and the run's messages go to standard error then.
    if (outcome.action == CommandLineOutcome::Action::Run)
        morvanto::cli::sendMessagesToStandardError(
            morvanto::cli::listingIsStandardOutput(outcome.parameters.outputPath));
    morvanto::cli::say("morvanto v" + std::to_string(MORVANTO_VERSION_MAJOR) + '.' +
                            std::to_string(MORVANTO_VERSION_MINOR) + '.' + std::to_string(MORVANTO_VERSION_PATCH));
    switch (outcome.action) {
    case CommandLineOutcome::Action::Rejected:
        std::cerr << outcome.text << std::endl;
        return 1;
    case CommandLineOutcome::Action::Usage:
        std::cout << outcome.text << std::endl;
        return 0;
    case CommandLineOutcome::Action::Run:
        break;
    }
    if (outcome.parameters.wonderswan.fixChecksum) return morvanto::cli::fixChecksum(outcome.parameters);
    // No output over an input, nor two outputs in one file.
    if (!morvanto::cli::checkRunFiles(outcome.parameters)) return 1;
    if (outcome.parameters.nasm && !outcome.parameters.wonderswan.info) return morvanto::cli::runNasm(outcome.parameters);
    return morvanto::cli::runDisassembly(outcome.parameters);
}
