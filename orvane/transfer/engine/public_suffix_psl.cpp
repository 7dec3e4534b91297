#include "orvane/transfer/engine/public_suffix.h"

#include <libpsl.h>

namespace orvane {

std::optional<bool> is_public_suffix(const std::string &domain) {
    // The newer of the library's own list and the system's copy; loaded once,
    // read-only afterwards.
    static const psl_ctx_t *const list = [] {
        const psl_ctx_t *latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    if (!list) return std::nullopt;
    // The implicit "*" rule makes every unlisted top-level name a suffix too, as
    // browsers take it.
    return psl_is_public_suffix2(list, domain.c_str(), PSL_TYPE_ANY) != 0;
}

} // namespace orvane
