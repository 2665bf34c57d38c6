// The few Task Scheduler and service-manager declarations that the cross toolchain's headers lack,
// written from their documented interface ids and values. Nothing else belongs here.
#pragma once

#include <windows.h>
#include <taskschd.h>
#include <winsvc.h>

// Service type bits of per-user and packaged services.
#ifndef SERVICE_USER_SERVICE
#define SERVICE_USER_SERVICE 0x00000040
#endif
#ifndef SERVICE_USERSERVICE_INSTANCE
#define SERVICE_USERSERVICE_INSTANCE 0x00000080
#endif
#ifndef SERVICE_PKG_SERVICE
#define SERVICE_PKG_SERVICE 0x00000200
#endif

namespace corvantis::autostart::compat {

// Session state changes a session trigger reacts to (TASK_SESSION_STATE_CHANGE_TYPE).
enum SessionStateChange : long {
  consoleConnect = 1,
  consoleDisconnect = 2,
  remoteConnect = 3,
  remoteDisconnect = 4,
  sessionLock = 7,
  sessionUnlock = 8,
};

// {72DADE38-FAE4-4B3E-BAF4-5D009AF02B1C}
inline constexpr GUID IID_ILogonTrigger = {0x72dade38, 0xfae4, 0x4b3e, {0xba, 0xf4, 0x5d, 0x00, 0x9a, 0xf0, 0x2b, 0x1c}};
// {754DA71B-4385-4475-9DD9-598294FA3641}
inline constexpr GUID IID_ISessionStateChangeTrigger = {
    0x754da71b, 0x4385, 0x4475, {0x9d, 0xd9, 0x59, 0x82, 0x94, 0xfa, 0x36, 0x41}};
// {6D2FD252-75C5-4F66-90BA-2A7D8CC3039F}
inline constexpr GUID IID_IComHandlerAction = {0x6d2fd252, 0x75c5, 0x4f66, {0x90, 0xba, 0x2a, 0x7d, 0x8c, 0xc3, 0x03, 0x9f}};

struct ILogonTrigger : public ITrigger {
  virtual HRESULT STDMETHODCALLTYPE get_Delay(BSTR* delay) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Delay(BSTR delay) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_UserId(BSTR* user) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UserId(BSTR user) = 0;
};

struct ISessionStateChangeTrigger : public ITrigger {
  virtual HRESULT STDMETHODCALLTYPE get_Delay(BSTR* delay) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Delay(BSTR delay) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_UserId(BSTR* user) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UserId(BSTR user) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_StateChange(long* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_StateChange(long type) = 0;
};

struct IComHandlerAction : public IAction {
  virtual HRESULT STDMETHODCALLTYPE get_ClassId(BSTR* clsid) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ClassId(BSTR clsid) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Data(BSTR* data) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Data(BSTR data) = 0;
};

}  // namespace corvantis::autostart::compat
