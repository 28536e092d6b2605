// The desktop program. It reads no argument and no variable of its own: everything it needs
// is compiled in.
#include "apps/desktop/native/shell/embedded_assets.hpp"
#include "apps/desktop/native/shell/shell_app.hpp"

int main() { vorsel::desktop::shell::run_shell(vorsel::desktop::shell::embedded_assets()); }
