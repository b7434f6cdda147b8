@echo off
rem Unregisters both builds of PELMORA.OCX (see register.cmd), each with the regsvr32 of its
rem own bitness. Run it as administrator.
setlocal
set "here=%~dp0"
call :find_regsvr32
set "failed="
if defined regsvr64 call :run "%regsvr64%" "%here%x64\PELMORA.OCX"
call :run "%regsvr86%" "%here%x86\PELMORA.OCX"
if defined failed (
  echo Unregistration failed. Run unregister.cmd as administrator.
  exit /b 1
)
echo PELMORA.OCX is unregistered.
exit /b 0

:run
"%~1" /u /s "%~2"
if errorlevel 1 (
  echo regsvr32 could not unregister %~2
  set "failed=1"
) else (
  echo unregistered %~2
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
