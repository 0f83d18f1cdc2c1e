#pragma once
// The program's subsystems wired together: the start-up steps, the listeners and the services
// each subsystem offers the others. The entry builds one and hands its services to run.
#include <memory>

#include "app/app.h"

namespace korvane {

class ProgramWiring {
 public:
  ProgramWiring();
  ~ProgramWiring();
  ProgramWiring(const ProgramWiring&) = delete;
  ProgramWiring& operator=(const ProgramWiring&) = delete;

  app::Services services();

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace korvane
