// The C2 port core: board drivers register the clock and data lines wired to
// a Silicon Labs microcontroller's C2 programming interface; the core drives
// the C2 protocol bit by bit over them and gives each port a class device
// "c2port<ID>" whose attribute files identify, reset, erase, read and program
// the target.
#include "tavik/c2port.h"
#include "tavik/compiler.h"
#include "tavik/busy_wait.h"
#include "tavik/device_class.h"
#include "tavik/error_pointer.h"
#include "tavik/export.h"
#include "tavik/idr.h"
#include "tavik/module.h"
#include "tavik/printk.h"
#include "tavik/kmalloc.h"
#include "tavik/spinlock.h"
#include "tavik/string.h"
#include "tavik/attr_file.h"

// Turns reads and writes of a port's attribute files into C2 transactions, clocked by hand through
// the board's callbacks. Strobes make bits, bits make address-register and data-register frames,
// and frames to FPDAT make flash commands, with polling between bytes. The file handlers take the
// port's mutex around bus work; the layers below rely on it being held. Access has to be switched
// on first and flash access second, and both are flag bits the handlers check. Registration ties a
// port to a number and a class device that carries the files.
#define DRIVER_NAME "c2port"
#define DRIVER_VERSION "0.51.0"
#define DRIVER_DESCRIPTION "Silicon Labs C2 port support v. " DRIVER_VERSION

#define EIO 5
#define ENOMEM 12
#define EBUSY 16
#define EINVAL 22

#define GFP_NOWAIT 0x2800u  // no sleeping, no warning

// Target registers.
#define C2PORT_DEVICEID 0x00
#define C2PORT_REVID 0x01
#define C2PORT_FPCTL 0x02
#define C2PORT_FPDAT 0xb4

// FPDAT commands and the answer that accepts them.
#define C2PORT_DEVICE_ERASE 0x03
#define C2PORT_BLOCK_READ 0x06
#define C2PORT_BLOCK_WRITE 0x07
#define C2PORT_COMMAND_OK 0x0d

// Address-read status bits.
#define C2PORT_OUT_READY 0x01
#define C2PORT_IN_BUSY 0x02

#define C2PORT_MAX_TRANSFER 128
// Offsets travel as two bytes, so nothing at or past 64 KiB is reachable.
#define C2PORT_OFFSET_LIMIT 0x10000

extern "C" {

// Created by c2port_init and used by every registration, so it must exist before a board driver
// registers a port.
static struct device_class* c2port_class asm("c2port_class");
static struct idr c2port_idr asm("c2port_idr") = {0, 0, 0};
// Guards c2port_idr, which all ports share; a port's own state is under its bus_mutex instead.
static spinlock_word c2port_idr_lock asm("c2port_idr_lock") = TAVIK_SPINLOCK_FREE;

// True only when all the given bits are set: a port with C2PORT_ACCESS alone fails a test for
// access and flash access together.
static inline bool c2port_has(const struct c2port_port* port, u8 bits) { return (port->flags & bits) == bits; }

static inline s64 c2port_flash_size(const struct c2port_port* port) {
  // The cast comes before the multiplication, so the product is formed in 64 bits and cannot
  // overflow an int. 128 blocks of 512 bytes give 65536.
  return (s64)port->line_ops->flash_block_bytes * port->line_ops->flash_block_count;
}

// --- Bus primitives. None takes the mutex: the transactions hold it. ---

// The low phase runs with interrupts off: a stretched low phase would reset
// the target.
static void c2port_strobe_ck(struct c2port_port* port) {
  struct c2port_line_ops* ops = port->line_ops;

  local_irqs_off();
  ops->clock_line_set(port, 0);
  busy_wait_us(1);
  ops->clock_line_set(port, 1);
  local_irqs_on();
  // Only the low phase is critical. An interrupt may stretch this high phase without harm, so it
  // runs with interrupts on again.
  busy_wait_us(1);
}

static void c2port_send_bits(struct c2port_port* port, unsigned bits, int count) {
  for (int i = 0; i < count; i++) {
    // Bits leave lowest first, and the data line is set before the strobe that makes the target
    // sample it. The instruction 0x2 therefore goes out as 0, then 1.
    port->line_ops->data_line_set(port, (bits >> i) & 1);
    c2port_strobe_ck(port);
  }
}

static u8 c2port_receive_byte(struct c2port_port* port) {
  u8 value = 0;

  for (int i = 0; i < 8; i++) {
    // The lowest bit arrives first, enters at bit 7 and is shifted down by the later rounds. If
    // only the first bit is 1, value starts as 0x80 and ends as 0x01.
    value >>= 1;
    c2port_strobe_ck(port);
    if (port->line_ops->data_line_get(port)) value |= 0x80;
  }
  return value;
}

// The target holds the data line low until it has taken or produced the
// byte. No STOP follows a WAIT that was never answered.
static int c2port_wait(struct c2port_port* port) {
  // At most 20 strobes are spent waiting. The strobe that finds the line high ends the WAIT field,
  // so the caller's next strobe already belongs to a data bit or STOP.
  for (int i = 0; i < 20; i++) {
    c2port_strobe_ck(port);
    if (port->line_ops->data_line_get(port)) return 0;
    busy_wait_us(1);
  }
  return -EIO;
}

static void c2port_write_ar(struct c2port_port* port, u8 addr) {
  c2port_strobe_ck(port);  // START
  // Direction 0 lets the host drive the data line and 1 releases it to the target. It is released
  // before STOP so that the two sides do not drive it together.
  port->line_ops->data_line_dir(port, 0);
  c2port_send_bits(port, 0x3, 2);  // INS 11
  c2port_send_bits(port, addr, 8);
  port->line_ops->data_line_dir(port, 1);
  c2port_strobe_ck(port);  // STOP
}

static int c2port_read_ar(struct c2port_port* port, u8* addr) {
  c2port_strobe_ck(port);  // START
  port->line_ops->data_line_dir(port, 0);
  // Address frames have no WAIT field, so this cannot time out and returns 0 whatever the target
  // does. The pollers below rely on that and ignore the result.
  c2port_send_bits(port, 0x2, 2);  // INS 10
  port->line_ops->data_line_dir(port, 1);
  *addr = c2port_receive_byte(port);
  c2port_strobe_ck(port);  // STOP
  return 0;
}

static int c2port_write_dr(struct c2port_port* port, u8 data) {
  c2port_strobe_ck(port);  // START
  port->line_ops->data_line_dir(port, 0);
  c2port_send_bits(port, 0x1, 2);  // INS 01
  c2port_send_bits(port, 0x0, 2);  // LENGTH 00: one byte
  c2port_send_bits(port, data, 8);
  port->line_ops->data_line_dir(port, 1);
  // On a timeout the data line has already been released, and the next frame begins with its own
  // START strobe.
  if (c2port_wait(port) < 0) return -EIO;
  c2port_strobe_ck(port);  // STOP
  return 0;
}

static int c2port_read_dr(struct c2port_port* port, u8* data) {
  c2port_strobe_ck(port);  // START
  port->line_ops->data_line_dir(port, 0);
  c2port_send_bits(port, 0x0, 2);  // INS 00
  c2port_send_bits(port, 0x0, 2);  // LENGTH 00: one byte
  port->line_ops->data_line_dir(port, 1);
  // When the WAIT times out *data is left unwritten, so callers must check the result before using
  // the byte.
  if (c2port_wait(port) < 0) return -EIO;
  *data = c2port_receive_byte(port);
  c2port_strobe_ck(port);  // STOP
  return 0;
}

static int c2port_poll_in_busy(struct c2port_port* port) {
  u8 status;

  // Reading the address register returns the status bits. One try takes 12 strobes of at least 2
  // us plus the 1 us pause, so 20 tries last at least 500 us.
  for (int i = 0; i < 20; i++) {
    c2port_read_ar(port, &status);
    if (!(status & C2PORT_IN_BUSY)) return 0;
    busy_wait_us(1);
  }
  return -EIO;
}

static int c2port_poll_out_ready(struct c2port_port* port) {
  u8 status;

  // The limit is far higher than for InBusy because flash work ends with this poll: 10000 tries of
  // at least 25 us make 250 ms or more, all spent busy-waiting with the mutex held.
  for (int i = 0; i < 10000; i++) {
    c2port_read_ar(port, &status);
    if (status & C2PORT_OUT_READY) return 0;
    busy_wait_us(1);
  }
  return -EIO;
}

static int c2port_check_status(struct c2port_port* port) {
  u8 status;
  int ret = c2port_read_dr(port, &status);

  if (ret < 0) return ret;
  // A bus timeout comes back as -EIO, while a target that answers with anything but 0x0d gives
  // -EBUSY.
  return status == C2PORT_COMMAND_OK ? 0 : -EBUSY;
}

// One FPDAT byte whose own WAIT result the protocol ignores: only the
// InBusy poll after it counts.
static int c2port_send_fpdat(struct c2port_port* port, u8 value) {
  c2port_write_dr(port, value);
  return c2port_poll_in_busy(port);
}

// Command byte, then the target's acceptance.
static int c2port_fpdat_command(struct c2port_port* port, u8 command) {
  int ret;

  // FPDAT is addressed once here. The pollers read the address register but do not change it, so
  // later parameter and data bytes reach FPDAT without selecting it again.
  c2port_write_ar(port, C2PORT_FPDAT);
  ret = c2port_send_fpdat(port, command);
  if (ret < 0) return ret;
  ret = c2port_poll_out_ready(port);
  if (ret < 0) return ret;
  return c2port_check_status(port);
}

// Block command with its offset (high byte first) and length.
static int c2port_block_command(struct c2port_port* port, u8 command, loff_t offset, u8 length) {
  // The target answers twice, once for the command and once for its parameters. A read at 0x1234
  // of 128 bytes sends 0x06, waits for 0x0d, sends 0x12, 0x34 and 0x80, and waits for 0x0d again.
  int ret = c2port_fpdat_command(port, command);

  if (ret < 0) return ret;
  ret = c2port_send_fpdat(port, offset >> 8);
  if (ret < 0) return ret;
  ret = c2port_send_fpdat(port, offset & 0xff);
  if (ret < 0) return ret;
  ret = c2port_send_fpdat(port, length);
  if (ret < 0) return ret;
  ret = c2port_poll_out_ready(port);
  if (ret < 0) return ret;
  return c2port_check_status(port);
}

// --- Transactions, each run under bus_mutex. ---

static void c2port_reset(struct c2port_port* port) {
  // A low phase this long is what the target takes as reset.
  local_irqs_off();
  port->line_ops->clock_line_set(port, 0);
  busy_wait_us(25);
  port->line_ops->clock_line_set(port, 1);
  local_irqs_on();
  busy_wait_us(1);
  // A reset ends flash programming mode in the target, so the flag goes too and flash_access must
  // be written again before the next flash transaction.
  port->flags &= ~C2PORT_FLASH_ACCESS;
}

static int c2port_start_flash_access(struct c2port_port* port) {
  int ret;

  c2port_write_ar(port, C2PORT_FPCTL);
  // Both bytes go to FPCTL, selected once above, and their order is the unlocking sequence.
  ret = c2port_write_dr(port, 0x02);
  if (ret < 0) return ret;
  ret = c2port_write_dr(port, 0x01);
  if (ret < 0) return ret;
  busy_wait_ms(25);  // the target needs this before it takes flash commands
  return 0;
}

static int c2port_flash_erase(struct c2port_port* port) {
  // These bytes must follow the accepted command in this order; they keep a stray command byte
  // from erasing the device.
  static const u8 confirmation[3] = {0xde, 0xad, 0xa5};
  int ret = c2port_fpdat_command(port, C2PORT_DEVICE_ERASE);

  if (ret < 0) return ret;
  for (int i = 0; i < 3; i++) {
    ret = c2port_send_fpdat(port, confirmation[i]);
    if (ret < 0) return ret;
  }
  // This poll is the wait for the erase itself.
  return c2port_poll_out_ready(port);
}

// The bytes one transfer at `offset` may move: at most 128, never past the
// flash end nor past what a 16-bit offset reaches.
static size_t c2port_transfer_size(struct c2port_port* port, loff_t offset, size_t count) {
  // With 65536 bytes of flash, a request for 4096 bytes at offset 65500 is first cut to 128 and
  // then to the 36 that remain.
  s64 limit = c2port_flash_size(port);

  if (limit > C2PORT_OFFSET_LIMIT) limit = C2PORT_OFFSET_LIMIT;
  if (count > C2PORT_MAX_TRANSFER) count = C2PORT_MAX_TRANSFER;
  // Needs an offset that c2port_offset_in_flash has accepted: past the limit the difference would
  // be negative and turn into a huge size_t.
  if ((s64)count > limit - offset) count = (size_t)(limit - offset);
  return count;
}

static bool c2port_offset_in_flash(struct c2port_port* port, loff_t offset) {
  return offset < c2port_flash_size(port) && offset < C2PORT_OFFSET_LIMIT;
}

static ssize_t c2port_flash_read(struct c2port_port* port, char* buffer, loff_t offset, size_t count) {
  size_t n;
  int ret;

  if (offset < 0) return -EINVAL;
  // Reading at or past the end gives 0, the usual end of file, whereas c2port_flash_write answers
  // -EINVAL there.
  if (!c2port_offset_in_flash(port, offset)) return 0;
  n = c2port_transfer_size(port, offset, count);
  // Only a count of 0 gets here with n at 0, and it must not go out as a length byte. Larger
  // requests return at most 128 bytes, and the reader comes back for the rest.
  if (n == 0) return 0;

  ret = c2port_block_command(port, C2PORT_BLOCK_READ, offset, (u8)n);
  if (ret < 0) return ret;
  for (size_t i = 0; i < n; i++) {
    // Each byte has its own ready poll. If one fails the error replaces the count, even though
    // earlier bytes are already in the buffer.
    ret = c2port_poll_out_ready(port);
    if (ret < 0) return ret;
    ret = c2port_read_dr(port, (u8*)&buffer[i]);
    if (ret < 0) return ret;
  }
  return n;
}

static ssize_t c2port_flash_write(struct c2port_port* port, const char* buffer, loff_t offset, size_t count) {
  size_t n;
  int ret;

  if (offset < 0 || !c2port_offset_in_flash(port, offset)) return -EINVAL;
  n = c2port_transfer_size(port, offset, count);
  // A length byte of 0 would ask the target for 256 bytes.
  if (n == 0) return 0;

  ret = c2port_block_command(port, C2PORT_BLOCK_WRITE, offset, (u8)n);
  if (ret < 0) return ret;
  for (size_t i = 0; i < n; i++) {
    // Data bytes, unlike command bytes, have their WAIT result checked. On an error the bytes sent
    // before it may already be in flash.
    ret = c2port_write_dr(port, buffer[i]);
    if (ret < 0) return ret;
    ret = c2port_poll_in_busy(port);
    if (ret < 0) return ret;
  }
  // The block counts as written only when the target reports ready after the last byte.
  ret = c2port_poll_out_ready(port);
  if (ret < 0) return ret;
  return n;
}

// --- Attribute files ---

static struct c2port_port* c2port_of(struct device* dev) { return (struct c2port_port*)device_driver_data(dev); }

// Takes bus_mutex for a transaction that needs the flag `bits`. They are
// checked again under the mutex: a store to access or a reset may have
// withdrawn them while we waited.
static int c2port_lock_with(struct c2port_port* port, u8 bits) {
  // This first test saves waiting for the mutex when access is plainly missing. A return of 0
  // leaves the mutex held and the caller must unlock it; -EBUSY leaves it free.
  if (!c2port_has(port, bits)) return -EBUSY;
  mutex_lock(&port->bus_mutex);
  if (!c2port_has(port, bits)) {
    mutex_unlock(&port->bus_mutex);
    return -EBUSY;
  }
  return 0;
}

static ssize_t c2port_show_name(struct device* dev, struct dev_attr_record*, char* buf) {
  // The name and the flash geometry are not changed by this core after registration, so the files
  // showing them take no mutex.
  return sprintf(buf, "%s\n", c2port_of(dev)->port_name);
}

static ssize_t c2port_show_flash_blocks_num(struct device* dev, struct dev_attr_record*, char* buf) {
  return sprintf(buf, "%d\n", c2port_of(dev)->line_ops->flash_block_count);
}

static ssize_t c2port_show_flash_block_size(struct device* dev, struct dev_attr_record*, char* buf) {
  return sprintf(buf, "%d\n", c2port_of(dev)->line_ops->flash_block_bytes);
}

static ssize_t c2port_show_flash_size(struct device* dev, struct dev_attr_record*, char* buf) {
  return sprintf(buf, "%lld\n", (long long)c2port_flash_size(c2port_of(dev)));
}

static ssize_t access_show(struct device* dev, struct dev_attr_record*, char* buf) {
  return sprintf(buf, "%d\n", c2port_has(c2port_of(dev), C2PORT_ACCESS));
}

static ssize_t access_store(struct device* dev, struct dev_attr_record*, const char* buf, size_t count) {
  struct c2port_port* port = c2port_of(dev);
  struct c2port_line_ops* ops = port->line_ops;
  int status;

  if (sscanf(buf, "%d", &status) != 1) return -EINVAL;

  // Holding the mutex lets a running transaction finish before the lines are claimed or given
  // back. Any nonzero number means on.
  mutex_lock(&port->bus_mutex);
  if (status) {
    port->flags |= C2PORT_ACCESS;
    // The clock rests high before the board hands the lines over.
    ops->clock_line_set(port, 1);
    ops->claim_lines(port, 1);
    // The data line starts as an input, the state in which each frame expects to find it.
    ops->data_line_dir(port, 1);
  } else {
    port->flags &= ~C2PORT_ACCESS;
    ops->claim_lines(port, 0);
  }
  mutex_unlock(&port->bus_mutex);
  return count;
}

static ssize_t c2port_store_reset(struct device* dev, struct dev_attr_record*, const char*, size_t count) {
  struct c2port_port* port = c2port_of(dev);

  // The written text is ignored: any write to the file resets the target.
  if (c2port_lock_with(port, C2PORT_ACCESS) < 0) return -EBUSY;
  c2port_reset(port);
  mutex_unlock(&port->bus_mutex);
  return count;
}

static ssize_t c2port_show_id(struct device* dev, char* buf, u8 reg) {
  struct c2port_port* port = c2port_of(dev);
  u8 data;
  int ret;

  if (c2port_lock_with(port, C2PORT_ACCESS) < 0) return -EBUSY;
  // Selects the register, then reads it with one data frame. Both must happen under one hold of
  // the mutex, or another transaction could change the address in between.
  c2port_write_ar(port, reg);
  ret = c2port_read_dr(port, &data);
  mutex_unlock(&port->bus_mutex);

  if (ret < 0) {
    print_device_error(port->class_dev, "cannot read from %s\n", port->port_name);
    return ret;
  }
  return sprintf(buf, "%d\n", data);
}

static ssize_t c2port_show_dev_id(struct device* dev, struct dev_attr_record*, char* buf) {
  return c2port_show_id(dev, buf, C2PORT_DEVICEID);
}

static ssize_t c2port_show_rev_id(struct device* dev, struct dev_attr_record*, char* buf) {
  return c2port_show_id(dev, buf, C2PORT_REVID);
}

static ssize_t c2port_show_flash_access(struct device* dev, struct dev_attr_record*, char* buf) {
  return sprintf(buf, "%d\n", c2port_has(c2port_of(dev), C2PORT_FLASH_ACCESS));
}

static ssize_t c2port_store_flash_access(struct device* dev, struct dev_attr_record*, const char* buf,
                                         size_t count) {
  struct c2port_port* port = c2port_of(dev);
  int status, ret = 0;

  if (sscanf(buf, "%d", &status) != 1) return -EINVAL;

  mutex_lock(&port->bus_mutex);
  // Checked under the mutex, for switching off as well as on, so without access both answer
  // -EBUSY.
  if (!c2port_has(port, C2PORT_ACCESS)) {
    ret = -EBUSY;
  } else if (status) {
    // Set before the bus work: it records what was asked for, not what the
    // target accepted.
    port->flags |= C2PORT_FLASH_ACCESS;
    ret = c2port_start_flash_access(port);
  } else {
    // Switching off only clears the flag; nothing is sent to the target.
    port->flags &= ~C2PORT_FLASH_ACCESS;
  }
  mutex_unlock(&port->bus_mutex);

  if (ret < 0) {
    print_device_error(port->class_dev, "cannot enable %s flash programming\n", port->port_name);
    return ret;
  }
  return count;
}

static ssize_t c2port_store_flash_erase(struct device* dev, struct dev_attr_record*, const char*, size_t count) {
  struct c2port_port* port = c2port_of(dev);
  int ret;

  // Needs both flags, so access and then flash_access must have been written first. The written
  // text does not matter.
  if (c2port_lock_with(port, C2PORT_ACCESS | C2PORT_FLASH_ACCESS) < 0) return -EBUSY;
  ret = c2port_flash_erase(port);
  mutex_unlock(&port->bus_mutex);

  if (ret < 0) {
    print_device_error(port->class_dev, "cannot erase %s flash\n", port->port_name);
    return ret;
  }
  return count;
}

static ssize_t c2port_read_flash_data(struct file*, struct kobject* kobj, const struct bin_attr_record*, char* buffer,
                                      loff_t offset, size_t count) {
  struct c2port_port* port = c2port_of(device_of_kobject(kobj));
  ssize_t ret;

  if (c2port_lock_with(port, C2PORT_ACCESS | C2PORT_FLASH_ACCESS) < 0) return -EBUSY;
  // One call moves at most one block command's worth, so the mutex is released between the chunks
  // of a long read and other files get their turn.
  ret = c2port_flash_read(port, buffer, offset, count);
  mutex_unlock(&port->bus_mutex);

  if (ret < 0) print_device_error(port->class_dev, "cannot read %s flash\n", port->port_name);
  return ret;
}

static ssize_t c2port_write_flash_data(struct file*, struct kobject* kobj, const struct bin_attr_record*, char* buffer,
                                       loff_t offset, size_t count) {
  struct c2port_port* port = c2port_of(device_of_kobject(kobj));
  ssize_t ret;

  if (c2port_lock_with(port, C2PORT_ACCESS | C2PORT_FLASH_ACCESS) < 0) return -EBUSY;
  // May take fewer bytes than offered; the returned count tells the writer where to continue.
  ret = c2port_flash_write(port, buffer, offset, count);
  mutex_unlock(&port->bus_mutex);

  if (ret < 0) print_device_error(port->class_dev, "cannot write %s flash\n", port->port_name);
  return ret;
}

// The mode and the handlers go together: 0444 files have no store function, 0200 files no show
// function, and 0644 files have both.
static struct dev_attr_record dev_attr_name asm("dev_attr_name") = {"name", 0444, c2port_show_name, 0};
static struct dev_attr_record dev_attr_flash_blocks_num asm("dev_attr_flash_blocks_num") = {
    "flash_blocks_num", 0444, c2port_show_flash_blocks_num, 0};
static struct dev_attr_record dev_attr_flash_block_size asm("dev_attr_flash_block_size") = {
    "flash_block_size", 0444, c2port_show_flash_block_size, 0};
static struct dev_attr_record dev_attr_flash_size asm("dev_attr_flash_size") = {"flash_size", 0444,
                                                                                 c2port_show_flash_size, 0};
static struct dev_attr_record dev_attr_access asm("dev_attr_access") = {"access", 0644, access_show, access_store};
static struct dev_attr_record dev_attr_reset asm("dev_attr_reset") = {"reset", 0200, 0, c2port_store_reset};
static struct dev_attr_record dev_attr_dev_id asm("dev_attr_dev_id") = {"dev_id", 0444, c2port_show_dev_id, 0};
static struct dev_attr_record dev_attr_rev_id asm("dev_attr_rev_id") = {"rev_id", 0444, c2port_show_rev_id, 0};
static struct dev_attr_record dev_attr_flash_access asm("dev_attr_flash_access") = {
    "flash_access", 0644, c2port_show_flash_access, c2port_store_flash_access};
static struct dev_attr_record dev_attr_flash_erase asm("dev_attr_flash_erase") = {"flash_erase", 0200, 0,
                                                                                   c2port_store_flash_erase};

// The closing 0 ends the list, so a new attribute has to be added before it.
static struct dev_attr_record* const c2port_attrs[] asm("c2port_attrs") = {
    &dev_attr_name,   &dev_attr_flash_blocks_num, &dev_attr_flash_block_size, &dev_attr_flash_size,
    &dev_attr_access, &dev_attr_reset,            &dev_attr_dev_id,           &dev_attr_rev_id,
    &dev_attr_flash_access, &dev_attr_flash_erase, 0};

static const struct bin_attr_record bin_attr_flash_data asm("bin_attr_flash_data") = {
    "flash_data", 0644, 0, c2port_read_flash_data, c2port_write_flash_data};

static const struct bin_attr_record* const c2port_bin_attrs[] asm("c2port_bin_attrs") = {&bin_attr_flash_data, 0};

static size_t c2port_bin_attr_size(struct kobject* kobj, const struct bin_attr_record* attr, int) {
  // All ports share one flash_data record, so the size cannot be stored in it and is worked out
  // from the port behind the device.
  if (attr == &bin_attr_flash_data) return (size_t)c2port_flash_size(c2port_of(device_of_kobject(kobj)));
  return attr->size;
}

static const struct attr_group_record c2port_group asm("c2port_group") = {0, c2port_bin_attr_size, c2port_attrs,
                                                                         c2port_bin_attrs};
static const struct attr_group_record* const c2port_groups[] asm("c2port_groups") = {&c2port_group, 0};

// --- Registration ---

struct c2port_port* c2port_device_register(const char* name, struct c2port_line_ops* ops) {
  struct c2port_port* port;
  int ret;

  // The bus code calls these five without testing them, so a board driver that lacks one is
  // refused here. Failures come back as error pointers, not null.
  if (!ops || !ops->claim_lines || !ops->data_line_dir || !ops->clock_line_set || !ops->data_line_get ||
      !ops->data_line_set)
    return (struct c2port_port*)error_pointer(-EINVAL);

  port = (struct c2port_port*)kzalloc(sizeof(*port), ALLOC_MAY_SLEEP);
  if (!port) return (struct c2port_port*)error_pointer(-ENOMEM);

  // The number is allocated under a spinlock, where sleeping is forbidden. Preloading gets the
  // memory beforehand, while sleeping is still allowed, and GFP_NOWAIT keeps the allocation inside
  // from trying.
  idr_preload(ALLOC_MAY_SLEEP);
  spinlock_take_irqs_off(&c2port_idr_lock);
  ret = idr_alloc(&c2port_idr, port, 0, 0, GFP_NOWAIT);
  spinlock_release_irqs_on(&c2port_idr_lock);
  idr_preload_end();
  if (ret < 0) goto error_idr_alloc;
  port->port_id = ret;

  port->line_ops = ops;
  // Keeps a copy of the name, cut to fit if it is too long.
  strscpy(port->port_name, name, sizeof(port->port_name));
  mutex_init_generic(&port->bus_mutex);
  port->flags = 0;
  // The port starts without the lines; they are claimed only when 1 is written to access.
  ops->claim_lines(port, 0);

  // Last: the files appear with the device and may be used at once.
  port->class_dev = device_create(c2port_class, 0, port->port_id, port, "c2port%d", port->port_id);
  if (is_error_pointer(port->class_dev)) {
    ret = pointer_error(port->class_dev);
    goto error_device_create;
  }

  print_device_info(port->class_dev, "C2 port %s added\n", name);
  print_device_info(port->class_dev, "%s flash has %d blocks x %d bytes (%lld bytes total)\n", name,
                    ops->flash_block_count, ops->flash_block_bytes, (long long)c2port_flash_size(port));
  return port;

// The labels undo the steps in reverse: a failed device gives back its number and then falls
// through to the free, while a failed number allocation has only the memory to release.
error_device_create:
  spinlock_take_irqs_off(&c2port_idr_lock);
  idr_remove(&c2port_idr, port->port_id);
  spinlock_release_irqs_on(&c2port_idr_lock);
error_idr_alloc:
  kfree(port);
  return (struct c2port_port*)error_pointer(ret);
}
TAVIK_PUBLISH(c2port_device_register);

void c2port_device_unregister(struct c2port_port* port) {
  // Null is accepted, but an error pointer from a failed registration is not filtered out and must
  // not be passed.
  if (!port) return;

  print_device_info(port->class_dev, "C2 port %s removed\n", port->port_name);

  // The device goes first, so its number cannot be handed to a new port
  // while it still exists.
  device_destroy(c2port_class, port->port_id);
  spinlock_take_irqs_off(&c2port_idr_lock);
  idr_remove(&c2port_idr, port->port_id);
  spinlock_release_irqs_on(&c2port_idr_lock);
  // The caller's pointer is dead after this. The callback table belongs to the board driver and is
  // not freed.
  kfree(port);
}
TAVIK_PUBLISH(c2port_device_unregister);

static int TAVIK_INIT_TEXT c2port_init(void) {
  _printk(TAVIK_LOG_INFO DRIVER_DESCRIPTION "\n");

  c2port_class = class_create(DRIVER_NAME);
  if (is_error_pointer(c2port_class)) {
    _printk(TAVIK_LOG_ERROR "c2port: failed to allocate class\n");
    return pointer_error(c2port_class);
  }
  // Set before any port can register, so that device_create brings the attribute files along with
  // the device.
  c2port_class->class_dev_groups = c2port_groups;
  return 0;
}

// Ports must be unregistered before this, since removing a port still uses the class.
static void TAVIK_EXIT_TEXT c2port_exit(void) { class_destroy(c2port_class); }
}

TAVIK_LOAD_ENTRY(c2port_init);
TAVIK_UNLOAD_ENTRY(c2port_exit);
TAVIK_DESCRIPTION(DRIVER_DESCRIPTION);
