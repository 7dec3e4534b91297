// `orvane --register-browsers` without the rest of Orvane, for the Windows
// side of the registration, which the host tests run under Wine.
#include <iostream>

#include "orvane/platform/browser_registration.h"

int main() {
    return orvane::register_browsers_command(std::cout, std::cerr);
}
