// What the Task Scheduler's headers of the cross compiler lack: the logon trigger's interface, as
// documented (taskschd.h of the Windows SDK): its identifier and the four methods it adds to
// ITrigger, in their order.
#pragma once

#include <windows.h>
#include <taskschd.h>

namespace corvantis {

// {72DADE38-FAE4-4B3E-BAF4-5D009AF02B1C}
inline constexpr IID kIidLogonTrigger = {0x72dade38, 0xfae4, 0x4b3e, {0xba, 0xf4, 0x5d, 0x00, 0x9a, 0xf0, 0x2b, 0x1c}};

struct LogonTrigger : public ITrigger {
  virtual HRESULT STDMETHODCALLTYPE get_Delay(BSTR* delay) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Delay(BSTR delay) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_UserId(BSTR* user) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UserId(BSTR user) = 0;
};

}  // namespace corvantis
