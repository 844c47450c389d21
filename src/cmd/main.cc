// The tandrel command line.
#include "core/msg.h"

int main() {
  tandrel::core::RegisterMessages();
  return 0;
}
