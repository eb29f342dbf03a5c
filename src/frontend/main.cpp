// Program entry of morvanto: banner, command line, then usage text or a run.
#include <iostream>
#include <string>

#include "frontend/checksum_run.h"
#include "frontend/command_line.h"
#include "frontend/console.h"
#include "frontend/nasm_run.h"
#include "frontend/run.h"
#include "frontend/run_files.h"
#include "morvanto/version.h"

int main(int argc, char** argv) {
    using morvanto::frontend::CommandLineOutcome;

    const CommandLineOutcome outcome = morvanto::frontend::parseCommandLine(argc, argv);

    // A listing written to standard output keeps it to itself: the banner
    // and the run's messages go to standard error then.
    if (outcome.action == CommandLineOutcome::Action::Run)
        morvanto::frontend::sendMessagesToStandardError(
            morvanto::frontend::listingIsStandardOutput(outcome.parameters.outputPath));
    morvanto::frontend::say("morvanto v" + std::to_string(MORVANTO_VERSION_MAJOR) + '.' +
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
    if (outcome.parameters.wonderswan.fixChecksum) return morvanto::frontend::fixChecksum(outcome.parameters);
    // No output over an input, nor two outputs in one file.
    if (!morvanto::frontend::checkRunFiles(outcome.parameters)) return 1;
    if (outcome.parameters.nasm && !outcome.parameters.wonderswan.info) return morvanto::frontend::runNasm(outcome.parameters);
    return morvanto::frontend::runDisassembly(outcome.parameters);
}
