@echo off
rem Registers PELMORA.OCX for both kinds of host: the x64 build for 64-bit programs, the x86
rem build for 32-bit ones (on 32-bit Windows, the x86 build alone). Run it as administrator.
rem Each build is registered by the regsvr32 of its own bitness: on 64-bit Windows that is
rem System32\regsvr32 for x64 and SysWOW64\regsvr32 for x86 (from a 32-bit prompt, Sysnative
rem reaches the 64-bit System32).
setlocal
set "here=%~dp0"
call :find_regsvr32
set "failed="
if defined regsvr64 call :run "%regsvr64%" "%here%x64\PELMORA.OCX"
call :run "%regsvr86%" "%here%x86\PELMORA.OCX"
if defined failed (
  echo Registration failed. Run register.cmd as administrator.
  exit /b 1
)
echo PELMORA.OCX is registered.
exit /b 0

:run
"%~1" /s "%~2"
if errorlevel 1 (
  echo regsvr32 could not register %~2
  set "failed=1"
) else (
  echo registered %~2
)
exit /b 0

:find_regsvr32
set "regsvr64="
set "regsvr86=%SystemRoot%\System32\regsvr32.exe"
if defined PROCESSOR_ARCHITEW6432 (
  set "regsvr64=%SystemRoot%\Sysnative\regsvr32.exe"
  exit /b 0
)
if /i "%PROCESSOR_ARCHITECTURE%"=="x86" exit /b 0
set "regsvr64=%SystemRoot%\System32\regsvr32.exe"
set "regsvr86=%SystemRoot%\SysWOW64\regsvr32.exe"
exit /b 0
