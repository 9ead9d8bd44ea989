// A module that imports the fixture's export: module-to-module binding,
// reference counts and load on demand by alias.
#include "tavik/export.h"
#include "tavik/module.h"
#include "tavik/printk.h"

extern "C" {
int fixture_add(int a);

int fixture_user_twice(int a) { return fixture_add(fixture_add(a)); }
EXPORT_SYMBOL(fixture_user_twice);

static int __init fixture_user_init(void) {
  pr_info("fixture_user: fixture_add(1)=%d\n", fixture_add(1));
  return 0;
}
static void __exit fixture_user_exit(void) {}
}

module_init(fixture_user_init);
module_exit(fixture_user_exit);
MODULE_ALIAS("fixture-user-alias");
MODULE_DESCRIPTION("Imports the fixture's exports");
