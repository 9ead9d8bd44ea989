// Device classes, class devices and their attribute files. A class device
// takes its files from the class's attribute groups when it is created. Each
// callback of a file runs with the device held busy; destroying the device
// marks it as going away, so no new callback starts, and waits until the
// running ones have returned.
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tavik/device_class.h"
#include "tavik/device_files.h"
#include "tavik/error_pointer.h"
#include "tavik/host_export.h"
#include "tavik/kernel_log.h"

namespace tavik::host {
namespace {

constexpr long enoent = -2, eio = -5, eacces = -13, eexist = -17, enodev = -19, einval = -22;

// One file of a device. Either attr or bin is set, which tells a text file from a binary one.
// index is the position in the group's own list for that kind, as the group's bin_size routine
// expects it.
struct file_entry {
  std::string name;
  uint16_t mode;
  dev_attr_record* attr = nullptr;
  const bin_attr_record* bin = nullptr;
  const attr_group_record* group = nullptr;
  int index = 0;
};

struct class_record;

struct device_record {
  device dev{};  // what the module sees; also handed to it as the kobject
  std::string name;
  class_record* cls = nullptr;
  uint32_t devt = 0;
  // Filled before the device joins its class and not changed afterwards, so file_use may keep a
  // pointer to an entry without holding the lock.
  std::vector<file_entry> files;
  int active = 0;      // callbacks running
  bool dying = false;  // device_destroy has begun
  kobject* kobj() { return reinterpret_cast<kobject*>(&dev); }
};

struct class_record {
  device_class pub{};
  std::string name;
  std::vector<device_record*> devices;
};

// Guards the class list, the device lists, each device's active and dying, and the two armed
// faults. The lookup helpers below expect it to be held. It is not held while a file callback
// runs, so a callback can itself create classes or devices.
std::mutex registry;
// Shared by all devices: each waiter checks its own device's count on waking, so file_use must
// wake all of them, not just one.
std::condition_variable callbacks_done;
std::vector<class_record*> classes;
int class_create_fault = 0, device_create_fault = 0;

// Compares addresses without reading through the module's pointer, so a class that is already
// destroyed or was not made here gives null.
class_record* class_of(const device_class* cls) {
  for (auto* c : classes)
    if (&c->pub == cls) return c;
  return nullptr;
}

class_record* class_named(std::string_view name) {
  for (auto* c : classes)
    if (c->name == name) return c;
  return nullptr;
}

device_record* device_named(class_record* c, std::string_view name) {
  for (auto* d : c->devices)
    if (d->name == name) return d;
  return nullptr;
}

// Waits for the device's callbacks, then frees it. Lock held.
void remove_device(std::unique_lock<std::mutex>& lock, class_record* c, device_record* d) {
  // Must be set before the wait, which releases the lock: a file_use that gets in meanwhile sees
  // the flag and does not raise the count again. The device stays listed while it waits, so its
  // name remains taken. A file callback must not destroy its own device, because its own count
  // would keep the wait from ending.
  d->dying = true;
  callbacks_done.wait(lock, [d] { return d->active == 0; });
  std::erase(c->devices, d);
  delete d;
}

// Collects the files of all groups; the group list and each attribute list end with a null
// pointer, and a missing list counts as empty. Returns false when two files share a name, even
// across groups or between a text and a binary file, because files are looked up by name alone.
// The caller then discards the device.
bool add_files(device_record* d, const attr_group_record* const* groups) {
  for (; groups && *groups; ++groups) {
    const attr_group_record* g = *groups;
    for (int i = 0; g->attrs && g->attrs[i]; ++i)
      d->files.push_back({g->attrs[i]->name, g->attrs[i]->mode, g->attrs[i], nullptr, g, i});
    for (int i = 0; g->bin_attrs && g->bin_attrs[i]; ++i)
      d->files.push_back({g->bin_attrs[i]->name, g->bin_attrs[i]->mode, nullptr, g->bin_attrs[i], g, i});
  }
  for (size_t i = 0; i < d->files.size(); ++i)
    for (size_t j = i + 1; j < d->files.size(); ++j)
      if (d->files[i].name == d->files[j].name) return false;
  return true;
}

// "class/device[/file]"
struct path_parts {
  std::string_view cls, dev, file;
};
// Only the first two slashes split. In "ab/cd/e" they are at 2 and 5, so the device is the 5 - 2 -
// 1 = 2 characters from 3, "cd", and the file is "e"; "ab/cd/e/f" gives the file "e/f". Missing
// parts stay empty. The parts are views into path and must not outlive it.
path_parts split_path(std::string_view path) {
  path_parts p;
  size_t a = path.find('/');
  p.cls = path.substr(0, a);
  if (a == std::string_view::npos) return p;
  size_t b = path.find('/', a + 1);
  p.dev = path.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
  if (b != std::string_view::npos) p.file = path.substr(b + 1);
  return p;
}

// Holds a device busy while one of its file callbacks runs.
class file_use {
 public:
  // Looks the file up and counts the use under one lock, so the device cannot be freed between the
  // two. dev_ is set only when the count was raised, and the destructor relies on that. An unknown
  // path leaves dev_ null and error_ at 0, which check reports as enoent.
  explicit file_use(std::string_view path) {
    std::lock_guard lock(registry);
    path_parts p = split_path(path);
    class_record* c = class_named(p.cls);
    device_record* d = c ? device_named(c, p.dev) : nullptr;
    if (!d) return;
    for (auto& f : d->files)
      if (f.name == p.file) file_ = &f;
    if (!file_) return;
    if (d->dying) {
      error_ = enodev;
      return;
    }
    dev_ = d;
    ++d->active;
  }
  ~file_use() {
    if (!dev_) return;
    // The count drops under the lock, so a waiting remove_device cannot miss the change; the
    // device may be freed as soon as the lock is released and is not touched after that.
    std::lock_guard lock(registry);
    --dev_->active;
    callbacks_done.notify_all();
  }
  file_use(const file_use&) = delete;
  file_use& operator=(const file_use&) = delete;

  // 0 when the file can be used this way, else the error to return.
  long check(bool binary, uint16_t mode_bits, bool has_routine) const {
    // The order decides which error the caller sees: going away, then no such file, wrong kind of
    // file, mode, and last a missing routine. Callers may use file() and dev() only after a 0.
    if (error_) return error_;
    if (!dev_) return enoent;
    if (binary != (file_->bin != nullptr)) return einval;
    if (!(file_->mode & mode_bits)) return eacces;
    return has_routine ? 0 : eio;
  }
  device_record* dev() const { return dev_; }
  const file_entry* file() const { return file_; }

 private:
  device_record* dev_ = nullptr;
  const file_entry* file_ = nullptr;
  long error_ = 0;
};

}  // namespace

std::vector<std::string> device_classes() {
  std::lock_guard lock(registry);
  std::vector<std::string> names;
  for (auto* c : classes) names.push_back(c->name);
  return names;
}

std::vector<std::string> class_devices(std::string_view cls) {
  std::lock_guard lock(registry);
  std::vector<std::string> names;
  if (class_record* c = class_named(cls))
    for (auto* d : c->devices)
      if (!d->dying) names.push_back(d->name);
  return names;
}

std::vector<std::string> device_file_names(std::string_view device_path) {
  std::lock_guard lock(registry);
  std::vector<std::string> names;
  path_parts p = split_path(device_path);
  class_record* c = class_named(p.cls);
  if (device_record* d = c ? device_named(c, p.dev) : nullptr)
    for (auto& f : d->files) names.push_back(f.name);
  return names;
}

// Gives nothing for a device that is going away as well, since file_use then leaves dev() null.
std::optional<uint16_t> file_mode(std::string_view path) {
  file_use u(path);
  if (!u.dev()) return std::nullopt;
  return u.file()->mode;
}

// The use lasts until the function returns, so the device outlives the callback and the copying of
// its page.
show_result file_show(std::string_view path) {
  file_use u(path);
  const file_entry* f = u.file();
  if (long e = u.check(false, 0444, f && f->attr && f->attr->show)) return {e, {}};
  std::vector<char> page(attribute_page_size, 0);
  long r = f->attr->show(&u.dev()->dev, f->attr, page.data());
  if (r < 0) return {r, {}};
  // A result of 4096 still passes; 5000 is logged and cut to 4096, so the string is built from the
  // page alone.
  if (static_cast<size_t>(r) > page.size()) {
    log_append(3, "fill_read_buffer: " + f->name + " show overran its page");
    r = static_cast<long>(page.size());
  }
  return {r, std::string(page.data(), static_cast<size_t>(r))};
}

long file_store(std::string_view path, std::string_view text) {
  file_use u(path);
  const file_entry* f = u.file();
  if (long e = u.check(false, 0222, f && f->attr && f->attr->store)) return e;
  // Leaves room for the closing NUL: a text of 5000 characters reaches the routine as 4095, and
  // the zeroed page ends it.
  text = text.substr(0, attribute_page_size - 1);
  std::vector<char> page(attribute_page_size, 0);
  std::memcpy(page.data(), text.data(), text.size());
  return f->attr->store(&u.dev()->dev, f->attr, page.data(), text.size());
}

bin_read_result file_read(std::string_view path, int64_t offset, size_t count) {
  file_use u(path);
  const file_entry* f = u.file();
  if (long e = u.check(true, 0444, f && f->bin && f->bin->read)) return {e, {}};
  std::vector<uint8_t> buffer(count);
  long r = f->bin->read(nullptr, u.dev()->kobj(), f->bin, reinterpret_cast<char*>(buffer.data()), offset, count);
  // An error or 0 gives no bytes, and more than count is cut to count. The result field keeps the
  // routine's own value.
  buffer.resize(r > 0 ? std::min<size_t>(static_cast<size_t>(r), count) : 0);
  return {r, std::move(buffer)};
}

long file_write(std::string_view path, int64_t offset, std::span<const uint8_t> bytes) {
  file_use u(path);
  const file_entry* f = u.file();
  if (long e = u.check(true, 0222, f && f->bin && f->bin->write)) return e;
  // The routine takes a writable pointer, so it gets a copy and the caller's bytes stay as they
  // are.
  std::vector<uint8_t> buffer(bytes.begin(), bytes.end());
  return f->bin->write(nullptr, u.dev()->kobj(), f->bin, reinterpret_cast<char*>(buffer.data()), offset,
                       buffer.size());
}

// A text file reports a full page, 4096. The mode is not consulted, so a file that may not be read
// still has a size.
std::optional<uint64_t> file_size(std::string_view path) {
  file_use u(path);
  const file_entry* f = u.file();
  if (!u.dev()) return std::nullopt;
  if (!f->bin) return attribute_page_size;
  if (f->group->bin_size) return f->group->bin_size(u.dev()->kobj(), f->bin, f->index);
  return f->bin->size;
}

void fail_next_class_create(int error) {
  std::lock_guard lock(registry);
  class_create_fault = error;
}

void fail_next_device_create(int error) {
  std::lock_guard lock(registry);
  device_create_fault = error;
}

}  // namespace tavik::host

using namespace tavik::host;

extern "C" device_class* class_create(const char* name) {
  std::lock_guard lock(registry);
  // An armed fault is used up by this call, whatever the name, and is tested before the duplicate
  // check.
  if (int e = std::exchange(class_create_fault, 0)) return static_cast<device_class*>(error_pointer(e));
  if (class_named(name)) return static_cast<device_class*>(error_pointer(eexist));
  auto* c = new class_record;
  c->name = name;
  // Points into the record's own copy, so the caller's string need not outlive the call.
  c->pub.name = c->name.c_str();
  classes.push_back(c);
  return &c->pub;
}

// Ignores null, error pointers and unknown classes, so the result of a failed class_create can be
// passed in. Devices still present are removed newest first, each after its running callbacks.
extern "C" void class_destroy(device_class* cls) {
  if (is_null_or_error_pointer(cls)) return;
  std::unique_lock lock(registry);
  class_record* c = class_of(cls);
  if (!c) return;
  if (!c->devices.empty()) {
    log_append(3, "class_destroy: class " + c->name + " still has devices");
    while (!c->devices.empty()) remove_device(lock, c, c->devices.back());
  }
  std::erase(classes, c);
  delete c;
}

extern "C" device* device_create(device_class* cls, device* parent, u32 devt, void* drvdata, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string name = vformat(fmt, ap);
  va_end(ap);

  std::lock_guard lock(registry);
  if (int e = std::exchange(device_create_fault, 0)) return static_cast<device*>(error_pointer(e));
  class_record* c = class_of(cls);
  if (!c) return static_cast<device*>(error_pointer(einval));
  if (device_named(c, name)) {
    log_append(3, "device_create: " + c->name + "/" + name + " already exists");
    return static_cast<device*>(error_pointer(eexist));
  }
  auto* d = new device_record;
  d->name = std::move(name);
  d->dev.name = d->name.c_str();
  d->dev.parent = parent;
  d->dev.driver_data = drvdata;
  d->cls = c;
  d->devt = devt;
  // The class's groups are read at this moment: they must be set before the device is created, and
  // a later change does not reach existing devices.
  if (!add_files(d, c->pub.class_dev_groups)) {
    log_append(3, "device_create: " + c->name + "/" + d->name + " has two files of one name");
    delete d;
    return static_cast<device*>(error_pointer(eexist));
  }
  // Joins the list last, when name, driver data and files are complete, so no lookup finds a
  // half-built device.
  c->devices.push_back(d);
  return &d->dev;
}

// Removes the oldest device with this number that is not already being destroyed. Numbers are not
// checked for duplicates at creation, so devices that share one need a call each. An unknown class
// or number does nothing.
extern "C" void device_destroy(device_class* cls, u32 devt) {
  std::unique_lock lock(registry);
  class_record* c = class_of(cls);
  if (!c) return;
  for (auto* d : c->devices)
    if (d->devt == devt && !d->dying) {
      remove_device(lock, c, d);
      return;
    }
}

TAVIK_EXPORT(class_create);
TAVIK_EXPORT(class_destroy);
TAVIK_EXPORT(device_create);
TAVIK_EXPORT(device_destroy);
