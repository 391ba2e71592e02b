// tandril-update-server: serves the update server's query protocol from a catalogue
// directory until interrupted. Prints its URL on the first line of standard output and
// one line per request on standard error.
#include "update_server/UpdateServer.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

// Printed to stdout for --help and to stderr after a command-line error.
const char* kUsage =
    "usage: tandril-update-server --catalogue DIR [--host ADDR] [--port N] [--crlf] [--fault "
    "SPEC]\n"
    "                             [--tls-cert FILE --tls-key FILE]\n"
    "  --catalogue DIR  directory holding catalogue.txt and the BIRD files it names\n"
    "  --host ADDR      address to listen on (default 127.0.0.1)\n"
    "  --port N         port to listen on (default: any free port)\n"
    "  --crlf           end answer lines with CR LF instead of LF\n"
    "  --fault SPEC     misbehave: none, status:CODE, notok, empty, truncated, badbase64,\n"
    "                   slow:MS, stall, canned:CODE:TEXT, drip:MS or huge:BYTES, optionally\n"
    "                   followed by @OP to affect only requests with that op (e.g. stall@bird)\n"
    "  --tls-cert FILE  serve https with this PEM certificate chain (needs --tls-key)\n"
    "  --tls-key FILE   the certificate's PEM private key\n";

// Exit status 2 marks command-line mistakes. 1 is left for failures loading the catalogue or
// starting the server.
int usageError(const std::string& why) {
    fprintf(stderr, "tandril-update-server: %s\n%s", why.c_str(), kUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    using namespace tandril::sim;
    std::string catalogueDir;
    UpdateServerOptions options;
    options.log = stderr;
    // Each option other than --crlf and help takes the next argument as its value. When an option
    // repeats, the last value wins.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--crlf") {
            options.crlf = true;
            continue;
        }
        if (i + 1 >= argc)
            return usageError(arg + " needs a value");
        const std::string value = argv[++i];
        // std::stoi and Fault::Parse report bad values by throwing. The catch turns that into a
        // usage error that names the option and value.
        try {
            if (arg == "--catalogue")
                catalogueDir = value;
            else if (arg == "--host")
                options.host = value;
            else if (arg == "--port")
                options.port = std::stoi(value);
            else if (arg == "--fault")
                options.fault = Fault::Parse(value);
            else if (arg == "--tls-cert")
                options.tlsCert = value;
            else if (arg == "--tls-key")
                options.tlsKey = value;
            else
                return usageError("unknown option " + arg);
        } catch (const std::exception& e) {
            return usageError(arg + " " + value + ": " + e.what());
        }
    }
    if (catalogueDir.empty())
        return usageError("--catalogue is required");
    // Checked here so that the mismatch becomes a usage error with status 2 rather than the
    // server's runtime error.
    if (options.tlsCert.empty() != options.tlsKey.empty())
        return usageError("--tls-cert and --tls-key go together");

    // Blocked before the server starts its threads, so that only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The mask is inherited by threads created later, so SIGINT and SIGTERM stay pending for
    // sigwait instead of terminating the process.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        UpdateServer server(Catalogue::Load(catalogueDir), options);
        // Flushed at once, because stdout into a pipe is fully buffered and a parent process waits
        // for this first line.
        printf("%s\n", server.url().c_str());
        fflush(stdout);
        int signal = 0;
        // Returns on SIGINT or SIGTERM. Leaving the scope then destroys the server, which releases
        // held requests and joins its threads before exit status 0.
        sigwait(&stopSignals, &signal);
    } catch (const std::exception& e) {
        fprintf(stderr, "tandril-update-server: %s\n", e.what());
        return 1;
    }
    return 0;
}
