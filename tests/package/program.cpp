// Another program's use of the installed library, built only through pkg-config.
#include <cstdio>

#include "Tandril2/common/vVersion.h"
#include "Tandril2/objects/Module.h"

int main() {
    Vornic::Tandril::Module module(2, 0x13);
    std::printf("tandril2 %s %s %d\n", vVersion_GetString(), vError_GetErrorText(vErrNotFound),
                module.isConnected());
    return module.isConnected() ? 1 : 0;
}
