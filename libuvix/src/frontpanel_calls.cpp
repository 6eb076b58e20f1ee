#include <uvix/frontpanel_handle.h>

#include <glib.h>

namespace uvix {

const frontpanel::Calls& frontpanel_calls() {
    static const bool logged = [] {
        const auto& library = frontpanel::library();
        if (library.loaded)
            g_debug("FrontPanel library: %s", library.path.c_str());
        else
            g_info("%s", library.message.c_str());
        return true;
    }();
    (void)logged;
    return frontpanel::calls();
}

}  // namespace uvix
