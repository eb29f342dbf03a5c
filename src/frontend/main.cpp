// Program entry of morvanto: banner, command line, then usage text or a run.
#include <iostream>

#include "frontend/command_line.h"
#include "frontend/run.h"
#include "morvanto/version.h"

int main(int argc, char** argv) {
    using morvanto::frontend::CommandLineOutcome;

    std::cout << "morvanto v" << MORVANTO_VERSION_MAJOR << '.' << MORVANTO_VERSION_MINOR << '.'
              << MORVANTO_VERSION_PATCH << std::endl;

    const CommandLineOutcome outcome = morvanto::frontend::parseCommandLine(argc, argv);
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
    return morvanto::frontend::runDisassembly(outcome.parameters);
}
