// The development ERP simulator: the ERP's machine-to-machine login and sessions, a slice of
// its operations over in-memory state seeded from a YAML file, and per-path fault switches.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "act/error.h"

namespace http {
class Router;
}

namespace erpsim {

// A production plan; serials are "<model>-<batch>-<5-digit sequence>" from `next` up to `qty`.
struct Plan {
  std::int64_t id = 0;
  std::string model;
  std::string batch;
  std::string name;
  std::int64_t qty = 0;
  std::int64_t next = 1;
};

// A stock item. `owner` is the serial of the device the item is fitted to, or empty.
// A non-zero `verify_code` makes verifysn answer that code (406, 417, ...) for the item.
struct Item {
  std::int64_t id = 0;
  std::string serial;
  std::string model;
  std::int64_t status = 0;
  std::int64_t plan = 0;
  std::int64_t repair = 0;
  std::string owner;
  std::vector<std::string> parts;
  int verify_code = 0;
  std::string verify_mesg;
  bool complete = false;    // set by mfg/complete
  bool fc = false;          // factory configuration registered (reg/fc)
  std::uint32_t efuse = 0;  // set by a POST to verify/efuse; 0 = none
};

struct Station {
  std::string ident;
  std::string memo;
};

// A jig (test fixture) at a station with the playbooks assigned to it.
struct Jig {
  std::string id;  // 32 hexadecimal digits
  std::string loc;
  std::string memo;
  std::vector<std::int64_t> books;
  std::string updated;
};

// What the ERP knows of a device model: its specification name, factory-configuration items
// and the firmware information of the CPUs it may carry.
struct Model {
  std::string model;
  std::string spec;
  std::map<std::string, std::string> fc;
  std::map<std::string, std::string> cpus;
  // Full versions that suit the model, each with its artifacts (type, version) in order.
  struct FullVersion {
    std::string full_ver;
    std::vector<std::pair<std::string, std::string>> artifacts;
  };
  std::vector<FullVersion> full_versions;
};

// One entry of the firmware release service's version list.
struct FwVersion {
  std::string ftype;  // "ap" or "mcu"
  std::string tag;    // "ver" or "fw"
  std::string ver;
  std::int64_t upd = 0;  // Unix time of the release
  std::string memo;
};

// A firmware image of the release service, by the version asked for ("%d.%d.%d"). Images
// are generated as they are sent, never held: any size costs no memory.
struct FwImage {
  std::string ver;
  std::int64_t size = 0;
  bool chunked = false;  // sent without Content-Length
};

// Key material the release service accepts for a device: the key, with the device's batch
// or its first characters (as the service's stock listing shows them).
struct FwKey {
  std::string key;
  std::string batch;
};

// A shipping order; `efuse` is the customer identifier burnt into its devices.
struct Shipment {
  std::int64_t id = 0;
  std::string customer;
  std::string model;
  std::int64_t qty = 0;
  std::uint32_t efuse = 0;
};

struct Playbook {
  std::int64_t id = 0;
  std::string name;
  std::string doc;  // the YAML document served by the export
};

// What a fault switch does to the calls of one path. Applied in this order: wait `delay`;
// then answer HTTP `status` (when not 0), or a cut-off JSON body (`malformed`), or the
// envelope `code` with `mesg` (when not 0). `times` > 0 switches the fault off after that many
// calls; 0 keeps it on. Firmware downloads also know `stall` (the body pauses halfway this
// long) and `cut` (the body breaks off halfway: the connection closes, the rest never comes).
struct Fault {
  std::chrono::milliseconds delay{0};
  int status = 0;
  int code = 0;
  std::string mesg;
  bool malformed = false;
  int times = 0;
  std::chrono::milliseconds stall{0};
  bool cut = false;
};

struct Seed {
  std::string api_key;
  std::string api_secret;   // Base64url, no padding
  std::string totp_secret;  // Base32
  std::uint64_t user_id = 1;
  std::chrono::seconds session_ttl{30 * 60};
  // Added to the clock when the login token is sealed, to play an ERP whose clock is off.
  std::int64_t clock_skew = 0;
  std::vector<Station> stations;
  std::vector<Plan> plans;
  std::vector<Item> stock;
  std::vector<Jig> jigs;
  std::vector<Playbook> playbooks;
  std::vector<Model> models;
  std::vector<Shipment> shipments;
  std::vector<FwVersion> fw_versions;
  std::int64_t fw_size = 65536;  // bytes of a firmware image of a version not in fw_images
  std::vector<FwImage> fw_images;
  // The installation secret (32 bytes) of the service this release service serves: with it,
  // batch "default" and the service's default key are accepted. Empty: they are not.
  std::string fw_secret;
  std::vector<FwKey> fw_keys;  // grows by POST /sim/fwkey
  std::map<std::string, Fault> faults;
};

// Reads a seed file; an error names the file and what is wrong.
act::Error LoadSeed(const std::string& path, Seed* seed);
act::Error ParseSeed(const std::string& yaml_text, Seed* seed);

// "1h30m", "30m", "45s", "200ms", or plain seconds.
act::Error ParseDuration(std::string_view text, std::chrono::milliseconds* out);

struct Options {
  // Unix time in seconds; the system clock when empty.
  std::function<std::int64_t()> now;
  // Receives one line per call; nothing is logged when empty.
  std::function<void(const std::string&)> log;
};

// Thread-safe: every handler takes the one state lock.
class Simulator {
 public:
  Simulator(Seed seed, Options options);

  // Mounts every endpoint on `router`. The simulator must outlive the router's use.
  void Mount(http::Router& router);

  void SetFault(const std::string& path, const Fault& fault);
  void ClearFaults();
  void SetClockSkew(std::int64_t seconds);
  // The content of a completed upload, by its name.
  std::optional<std::string> UploadedFile(const std::string& name);

 private:
  struct Call;
  using Op = std::function<void(Call&)>;
  // A raw route answers with the HTTP status and a bare body instead of the envelope.
  void Add(const std::string& verb, const std::string& path, bool session, Op op, bool raw = false);

  std::int64_t Now() const;
  bool TakeFault(const std::string& path, Fault* fault);  // requires mu_
  bool SessionValid(const std::string& token);            // requires mu_

  void Login(Call& c);
  void Verify(Call& c);
  void ListPlan(Call& c);
  void SnNext(Call& c);
  void VerifySn(Call& c);
  void MfgStock(Call& c);
  void Compatible(Call& c);
  void GetStation(Call& c);
  void PostStation(Call& c);
  void ListScript(Call& c);
  void ExportScript(Call& c);
  void Repair(Call& c);
  void Complete(Call& c);
  void RegFc(Call& c);
  void FwCfg(Call& c);
  void Ship(Call& c);
  void GetEfuse(Call& c);
  void SetEfuse(Call& c);
  void Firmware(Call& c);
  void FirmwareVersions(Call& c);
  void FullVersions(Call& c);
  void Submit(Call& c);
  void GetSubmitted(Call& c);
  void Upload(Call& c);
  void MfgReport(Call& c);
  void GetRes(Call& c);
  void PostFault(Call& c);
  void DeleteFault(Call& c);
  void GetFault(Call& c);
  void PostFwKey(Call& c);
  void GetFwStats(Call& c);

  Options options_;
  struct Route {
    std::string verb;
    bool session;
    Op op;
    bool raw;
  };
  std::map<std::string, std::vector<Route>> routes_;  // written only before Mount

  std::mutex mu_;
  Seed state_;                                    // guarded by mu_
  std::map<std::string, std::int64_t> sessions_;  // token -> expiry; guarded by mu_
  // Call records the collector received, oldest first (at most kKeptRecords), and counts.
  std::vector<std::string> records_;  // guarded by mu_
  std::int64_t record_count_ = 0;     // guarded by mu_
  std::int64_t batch_count_ = 0;      // guarded by mu_
  // Sizes of the last kKeptBatches batches, oldest first.
  std::vector<std::int64_t> batch_sizes_;  // guarded by mu_
  // Chunks of unfinished uploads by (token, name, count), then by number.
  std::map<std::string, std::map<std::int64_t, std::string>> chunks_;  // guarded by mu_
  std::map<std::string, std::string> files_;  // completed uploads by name; guarded by mu_
  // Firmware downloads being sent, and how those that ended went.
  std::atomic<std::int64_t> fw_active_{0};
  std::atomic<std::int64_t> fw_done_{0};
  std::atomic<std::int64_t> fw_cut_{0};     // broken off by a fault switch
  std::atomic<std::int64_t> fw_failed_{0};  // the client went away
  std::string fw_last_query_;               // of the last download, key masked; guarded by mu_
  // Filed report entries ("YYYYMMDD_HHMMSS.<station>.yaml") by serial, then by entry name.
  std::map<std::string, std::map<std::string, std::string>> reports_;  // guarded by mu_
};

}  // namespace erpsim
