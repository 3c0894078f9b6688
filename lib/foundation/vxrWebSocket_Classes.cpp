#include "lib/foundation/vxrWebSocket_Classes.h"

namespace ferrowire {

void TvxrWSLogFile::Assign(const rtl::Persistent& source)
{
  TvxrTCPLogFile::Assign(source);
  if (const auto* s = dynamic_cast<const TvxrWSLogFile*>(&source)) UnMaskFrames = s->UnMaskFrames;
}

void TvxrWSHeartBeat_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSHeartBeat_Options*>(&source)) {
    Enabled = s->Enabled;
    Interval = s->Interval;
    Timeout = s->Timeout;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSWatchDogMonitorServer_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrWSWatchDogMonitorServer_Options*>(&source)) {
    Enabled = s->Enabled;
    Timeout = s->Timeout;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrWSWatchDogServer_Options::Assign(const rtl::Persistent& source)
{
  TvxrWSWatchDog_Options::Assign(source);
  if (const auto* s = dynamic_cast<const TvxrWSWatchDogServer_Options*>(&source)) {
    Monitor.Assign(s->Monitor);
  }
}

void TvxrWSSSL_Options::Assign(const rtl::Persistent& source)
{
  TvxrTCPTLS_Options_Base::Assign(source);
  if (const auto* s = dynamic_cast<const TvxrWSSSL_Options*>(&source)) {
    OpenSSL_Options.Assign(s->OpenSSL_Options);
    Port = s->Port;
  }
}

}  // namespace ferrowire
