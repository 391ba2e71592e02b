// A program that uses a module the way the library is meant to be used: a Module with
// the default configuration, connected by transport and serial number. Prints how it
// reached the module and the serial number the module reports; exit 1 on failure.
//   share_probe USB|TCP|VETHER SERIAL
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Tandril2/common/discover.h"
#include "Tandril2/objects/Module.h"
#include "Tandril2/objects/SystemClass.h"

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    uint32_t type = std::strcmp(argv[1], "USB") == 0   ? USB
                    : std::strcmp(argv[1], "TCP") == 0 ? TCPIP
                                                       : VETHER;
    uint32_t serial = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 16));
    Vornic::Tandril::Module module(2, 0);
    vErr result = module.connect(type, serial);
    if (result != vErrNone) {
        std::printf("failed: %s\n", vError_GetErrorText(result));
        return 1;
    }
    linkSpec spec{};
    module.getLinkSpecifier(&spec);
    Vornic::Tandril::SystemClass system;
    system.init(&module, 0);
    uint32_t reported = 0;
    result = system.getSerialNumber(&reported);
    std::printf("reached %08X as %s: %s\n", reported, vLinkType_Name(spec.type),
                vError_GetErrorText(result));
    return result == vErrNone ? 0 : 1;
}
