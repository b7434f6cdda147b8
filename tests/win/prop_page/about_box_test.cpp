// The About box: dialog 1 with its title, icon, version line and the button "Zamknij".
#include "tests/win/prop_page/prop_page_fixture.h"

namespace pelmora::testing {
namespace {}  // namespace
}  // namespace pelmora::testing
