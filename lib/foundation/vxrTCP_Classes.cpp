#include "lib/foundation/vxrTCP_Classes.h"

namespace ferrowire {

// ---------------------------------------------------------------------------------------------
// Raising side

TvxrTCPComponent::TvxrTCPComponent() = default;

TvxrTCPComponent::~TvxrTCPComponent()
{
  // Nothing is raised or delivered from here on; queued drains are dropped. Connections that
  // still wait for their disconnect event are freed; every other queued event is dropped.
  MarkDestroying();
  ConnectList_->DeleteAll(false);
  DisconnectList_->DeleteAll(true);
  MessageList_->DeleteAll(false);
  ExceptionList_->DeleteAll(false);
  BinaryList_->DeleteAll(false);
  StoredTextList_->DeleteAll(false);
  StoredBinaryList_->DeleteAll(false);
}

void TvxrTCPComponent::DoNotifyConnect(const ConnectionPtr& connection)
{
  if (IsDestroying() || !connection) return;
  const TwsNotifyEvent mode = GetNotifyEvents();
  if (mode == neNoSync) {
    DoEventConnect(connection);
    return;
  }
  ConnectList_->AddNotifyObject(connection);
  DoDrainOnMainThread(mode, [this] { DoAsyncConnect(); });
}

void TvxrTCPComponent::DoNotifyDisconnect(const ConnectionPtr& connection)
{
  if (IsDestroying() || !connection) return;
  const TwsNotifyEvent mode = GetNotifyEvents();
  if (mode == neNoSync) {
    const AliveToken alive = GetAliveToken();
    try {
      DoEventDisconnect(connection);
    } catch (...) {
      if (IsLive(alive, this)) FreeAfterDisconnect(connection);
      throw;
    }
    if (IsLive(alive, this)) FreeAfterDisconnect(connection);
    return;
  }
  DisconnectList_->AddNotifyObject(connection);
  DoDrainOnMainThread(mode, [this] { DoAsyncDisconnect(); });
}

void TvxrTCPComponent::DoNotifyMessage(const ConnectionPtr& connection)
{
  if (IsDestroying() || !connection) return;
  const TwsNotifyEvent mode = GetNotifyEvents();
  if (mode == neNoSync) {
    DoEventMessage(connection, connection->MsgReceived);
    return;
  }
  MessageList_->AddNotifyObject(connection, connection->MsgReceived);
  DoDrainOnMainThread(mode, [this] { DoAsyncMessage(); });
}

void TvxrTCPComponent::DoNotifyBinary(const ConnectionPtr& connection)
{
  if (IsDestroying() || !connection) return;
  const TwsNotifyEvent mode = GetNotifyEvents();
  if (mode == neNoSync) {
    DoEventBinary(connection, connection->MsgBinaryReceived);
    return;
  }
  BinaryList_->AddNotifyObject(connection, connection->MsgBinaryReceived);
  DoDrainOnMainThread(mode, [this] { DoAsyncBinary(); });
}

void TvxrTCPComponent::DoNotifyException(const ConnectionPtr& connection)
{
  if (IsDestroying() || !connection) return;
  const TwsNotifyEvent mode = GetNotifyEvents();
  if (mode == neNoSync) {
    // A copy the event may change (an empty message becomes the text).
    std::unique_ptr<Exception> copy =
        connection->RawException ? connection->RawException->Clone() : nullptr;
    DoEventException(connection, connection->MsgException, copy.get());
    return;
  }
  ExceptionList_->AddNotifyObject(connection, connection->MsgException,
                                  connection->RawException.get());
  DoDrainOnMainThread(mode, [this] { DoAsyncException(); });
}

void TvxrTCPComponent::DoNotifyException(const std::string& text, const Exception* exception)
{
  if (IsDestroying()) return;
  const TwsNotifyEvent mode = GetNotifyEvents();
  if (mode == neNoSync) {
    std::unique_ptr<Exception> copy = exception ? exception->Clone() : nullptr;
    DoEventException(nullptr, text, copy.get());
    return;
  }
  ExceptionList_->AddNotifyObject(nullptr, text, exception);
  DoDrainOnMainThread(mode, [this] { DoAsyncException(); });
}

void TvxrTCPComponent::DoException(const ConnectionPtr& connection, const std::string& text,
                                   const Exception* exception)
{
  try {
    if (OnException) {
      if (connection) {
        connection->MsgException = text;
        connection->RawException =
            exception ? std::shared_ptr<const Exception>(exception->Clone()) : nullptr;
        DoNotifyException(connection);
      } else {
        DoNotifyException(text, exception);
      }
    }
  } catch (...) {
  }
  if (connection) {
    try {
      connection->DoErrorDisconnect();
    } catch (...) {
    }
  }
}

void TvxrTCPComponent::FreeAfterDisconnect(const ConnectionPtr& connection) noexcept
{
  if (!connection || connection->Freed) return;
  try {
    DoFreeConnection(connection);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------------------------
// Delivering side

void TvxrTCPComponent::DoEventConnect(const ConnectionPtr& connection)
{
  if (OnConnect) OnConnect(connection.get());
}

void TvxrTCPComponent::DoEventDisconnect(const ConnectionPtr& connection)
{
  if (OnDisconnect) OnDisconnect(connection.get());
}

void TvxrTCPComponent::DoEventMessage(const ConnectionPtr& connection, const std::string& text)
{
  if (!OnMessage) return;
  if (QueueMessages_) {
    StoredTextList_->AddNotifyObject(connection, text);
    return;
  }
  OnMessage(connection.get(), text);
}

void TvxrTCPComponent::DoEventBinary(const ConnectionPtr& connection, rtl::MemoryStream& data)
{
  if (!OnBinary) return;
  if (QueueMessages_) {
    StoredBinaryList_->AddNotifyObject(connection, data);
    return;
  }
  data.SetPosition(0);
  OnBinary(connection.get(), data);
}

void TvxrTCPComponent::DoEventException(const ConnectionPtr& connection, const std::string& text,
                                        Exception* exception)
{
  if (!OnException) return;
  if (exception != nullptr) {
    if (exception->Message.empty()) exception->Message = text;
    OnException(connection.get(), *exception);
  } else {
    const Exception temporary(text);
    OnException(connection.get(), temporary);
  }
}

// ---------------------------------------------------------------------------------------------
// Drains

void TvxrTCPComponent::DoAsyncConnect()
{
  if (IsDestroying()) return;
  const AliveToken alive = GetAliveToken();
  DrainNotifyList(
      ConnectList_, [&] { return IsLive(alive, this); }, false,
      [&](TvxrTCPNotifyObject& item) { DoEventConnect(item.Connection); });
}

void TvxrTCPComponent::DoAsyncDisconnect()
{
  if (IsDestroying()) return;
  const AliveToken alive = GetAliveToken();
  DrainNotifyList(DisconnectList_, [&] { return IsLive(alive, this); }, true,
                  [&](TvxrTCPNotifyObject& item) {
                    // Delivered: the connection is freed even when the handler raised, and
                    // marked freed when the handler destroyed the component.
                    auto release = [&] {
                      if (IsLive(alive, this)) {
                        FreeAfterDisconnect(item.Connection);
                      } else if (item.Connection) {
                        item.Connection->Freed = true;
                      }
                    };
                    try {
                      DoEventDisconnect(item.Connection);
                    } catch (...) {
                      release();
                      throw;
                    }
                    release();
                  });
}

void TvxrTCPComponent::DoAsyncMessage()
{
  if (IsDestroying()) return;
  const AliveToken alive = GetAliveToken();
  DrainNotifyList(
      MessageList_, [&] { return IsLive(alive, this); }, false,
      [&](TvxrTCPNotifyObject& item) { DoEventMessage(item.Connection, item.Text); });
}

void TvxrTCPComponent::DoAsyncBinary()
{
  if (IsDestroying()) return;
  const AliveToken alive = GetAliveToken();
  DrainNotifyList(
      BinaryList_, [&] { return IsLive(alive, this); }, false,
      [&](TvxrTCPNotifyObject& item) { DoEventBinary(item.Connection, item.GetStream()); });
}

void TvxrTCPComponent::DoAsyncException()
{
  if (IsDestroying()) return;
  const AliveToken alive = GetAliveToken();
  DrainNotifyList(ExceptionList_, [&] { return IsLive(alive, this); }, false,
                  [&](TvxrTCPNotifyObject& item) {
                    DoEventException(item.Connection, item.Text, item.RawException.get());
                  });
}

// ---------------------------------------------------------------------------------------------
// Held-back messages

void TvxrTCPComponent::SetQueueMessages(bool value)
{
  if (QueueProcessing_) return;
  QueueMessages_ = value;
  if (!value) DoQueueMessages();
}

void TvxrTCPComponent::DoQueueMessages()
{
  if (IsDestroying()) return;
  const AliveToken alive = GetAliveToken();
  auto live = [&] { return IsLive(alive, this); };
  QueueProcessing_ = true;
  try {
    DrainNotifyList(StoredTextList_, live, false, [&](TvxrTCPNotifyObject& item) {
      DoEventMessage(item.Connection, item.Text);
    });
    if (live()) {
      DrainNotifyList(StoredBinaryList_, live, false, [&](TvxrTCPNotifyObject& item) {
        DoEventBinary(item.Connection, item.GetStream());
      });
    }
  } catch (...) {
    if (alive->load()) QueueProcessing_ = false;
    throw;
  }
  if (alive->load()) QueueProcessing_ = false;
}

void TvxrTCPComponent::DoQueueClear()
{
  StoredTextList_->DeleteAll(false);
  StoredBinaryList_->DeleteAll(false);
}

// ---------------------------------------------------------------------------------------------
// Option classes

void TvxrTCPWatchDog_Options::Assign(const rtl::Persistent& source)
{
  if (const auto* s = dynamic_cast<const TvxrTCPWatchDog_Options*>(&source)) {
    Enabled = s->Enabled;
    Interval = s->Interval;
    Attempts = s->Attempts;
  } else {
    rtl::Persistent::Assign(source);
  }
}

void TvxrOpenSSLServer_Options::Assign(const rtl::Persistent& source)
{
  TvxrTCPOpenSSL_Options::Assign(source);
  if (const auto* s = dynamic_cast<const TvxrOpenSSLServer_Options*>(&source)) ECDHE = s->ECDHE;
}

}  // namespace ferrowire
