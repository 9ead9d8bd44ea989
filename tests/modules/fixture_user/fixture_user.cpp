// A module that imports the fixture's export: module-to-module binding,
// reference counts and load on demand by alias.
#include "tavik/export.h"
#include "tavik/module.h"
#include "tavik/printk.h"

extern "C" {
int fixture_add(int a);

int fixture_user_twice(int a) { return fixture_add(fixture_add(a)); }
TAVIK_PUBLISH(fixture_user_twice);

static int TAVIK_INIT_TEXT fixture_user_init(void) {
  print_info("fixture_user: fixture_add(1)=%d\n", fixture_add(1));
  return 0;
}
static void TAVIK_EXIT_TEXT fixture_user_exit(void) {}
}

TAVIK_LOAD_ENTRY(fixture_user_init);
TAVIK_UNLOAD_ENTRY(fixture_user_exit);
TAVIK_ALIAS("fixture-user-alias");
TAVIK_DESCRIPTION("Imports the fixture's exports");
