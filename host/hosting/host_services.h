// The host's services objects the reference host and the tests play.
#ifndef ZELM_HOST_HOSTING_HOST_SERVICES_H
#define ZELM_HOST_HOSTING_HOST_SERVICES_H

#include <cstdint>
#include <string>
#include <vector>

#include "contract/link_type_abi.h"

// The 25 operations before RegisterStatus, which the module never calls,
// as operations that do nothing: a host's services object only has to
// provide RegisterStatus.
class ReservedHostServices : public HostServices {
 public:
  void Reserved01() override {}
  void Reserved02() override {}
  void Reserved03() override {}
  void Reserved04() override {}
  void Reserved05() override {}
  void Reserved06() override {}
  void Reserved07() override {}
  void Reserved08() override {}
  void Reserved09() override {}
  void Reserved10() override {}
  void Reserved11() override {}
  void Reserved12() override {}
  void Reserved13() override {}
  void Reserved14() override {}
  void Reserved15() override {}
  void Reserved16() override {}
  void Reserved17() override {}
  void Reserved18() override {}
  void Reserved19() override {}
  void Reserved20() override {}
  void Reserved21() override {}
  void Reserved22() override {}
  void Reserved23() override {}
  void Reserved24() override {}
  void Reserved25() override {}
};

struct StatusRegistration {
  std::int32_t id;
  std::string text;
  HBITMAP bitmap;
};

// Hands out status ids 1, 2, 3, ... in registration order and keeps what
// each registration brought. It owns the bitmaps it is handed and releases
// them.
class ReferenceHostServices : public ReservedHostServices {
 public:
  ReferenceHostServices() = default;
  ReferenceHostServices(const ReferenceHostServices&) = delete;
  ReferenceHostServices& operator=(const ReferenceHostServices&) = delete;
  ~ReferenceHostServices();

  // A null text is kept as an empty one.
  std::int32_t RegisterStatus(HBITMAP bitmap, const char* text) override;

  const std::vector<StatusRegistration>& registrations() const { return registered; }

 private:
  std::vector<StatusRegistration> registered;
  std::int32_t nextId = 1;
};

#endif
