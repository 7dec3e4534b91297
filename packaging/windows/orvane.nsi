; Orvane's Windows installer: a per-user install that needs no administrator.
; Built by make_installer.sh, which defines VERSION, VERSION4, STAGE, OUTFILE, GENERATED (the
; folder with files.nsh and unfiles.nsh, the lists of what is installed), HOST_NAME and PUBLISHER.
;
; Command line: /SILENT (what the update flow passes) or NSIS's own /S installs with no window at
; all; /D=FOLDER, last, chooses the folder. A silent install keeps language.txt as it is (none
; stays none) and, when it replaced an installed Orvane, starts the new one.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "TextFunc.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvane"
; The files and keys `Orvane.exe --register-browsers` writes.
!define HOSTS_FOLDER "$APPDATA\Ferrowind\native-messaging"
; How long a running Orvane (or navolet, or orvane-get) may take to end before a silent install
; gives up; the update flow quits Orvane right after starting this installer.
!define RUNNING_WAIT_MS 30000

Name "Orvane"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Orvane"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Orvane ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION4}"
VIAddVersionKey /LANG=1033 "ProductName" "Orvane"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "Orvane ${VERSION} Setup"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

Var previous_install ; "1" when Orvane.exe was already in the chosen folder

!define MUI_ICON "${STAGE}/resources/app.ico"
!define MUI_UNICON "${STAGE}/resources/app.ico"
!define MUI_ABORTWARNING
!define MUI_LANGDLL_ALLLANGUAGES
!define MUI_LANGDLL_ALWAYSSHOW
!define MUI_LANGDLL_WINDOWTITLE "Orvane"
!define MUI_LANGDLL_INFO "Please select the language of Orvane."
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION start_orvane

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The thirteen interface languages, in the order of Orvane's own list. The one chosen for the
; installer is the one written into language.txt.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Turkish"
!insertmacro MUI_LANGUAGE "German"
!insertmacro MUI_LANGUAGE "French"
!insertmacro MUI_LANGUAGE "Spanish"
!insertmacro MUI_LANGUAGE "PortugueseBR"
!insertmacro MUI_LANGUAGE "Russian"
!insertmacro MUI_LANGUAGE "Japanese"
!insertmacro MUI_LANGUAGE "Italian"
!insertmacro MUI_LANGUAGE "Dutch"
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "Korean"
!insertmacro MUI_LANGUAGE "Hindi"

; $R0 = language code -> $R1 = installer language id ("" for none of the thirteen).
!macro CODE_TO_LANGID
    ${Select} $R0
        ${Case} "en"
            StrCpy $R1 ${LANG_ENGLISH}
        ${Case} "tr"
            StrCpy $R1 ${LANG_TURKISH}
        ${Case} "de"
            StrCpy $R1 ${LANG_GERMAN}
        ${Case} "fr"
            StrCpy $R1 ${LANG_FRENCH}
        ${Case} "es"
            StrCpy $R1 ${LANG_SPANISH}
        ${Case} "pt"
            StrCpy $R1 ${LANG_PORTUGUESEBR}
        ${Case} "ru"
            StrCpy $R1 ${LANG_RUSSIAN}
        ${Case} "ja"
            StrCpy $R1 ${LANG_JAPANESE}
        ${Case} "it"
            StrCpy $R1 ${LANG_ITALIAN}
        ${Case} "nl"
            StrCpy $R1 ${LANG_DUTCH}
        ${Case} "zh"
            StrCpy $R1 ${LANG_SIMPCHINESE}
        ${Case} "ko"
            StrCpy $R1 ${LANG_KOREAN}
        ${Case} "hi"
            StrCpy $R1 ${LANG_HINDI}
        ${CaseElse}
            StrCpy $R1 ""
    ${EndSelect}
!macroend

; $LANGUAGE -> $R0 = language code.
!macro LANGID_TO_CODE
    ${Select} $LANGUAGE
        ${Case} ${LANG_TURKISH}
            StrCpy $R0 "tr"
        ${Case} ${LANG_GERMAN}
            StrCpy $R0 "de"
        ${Case} ${LANG_FRENCH}
            StrCpy $R0 "fr"
        ${Case} ${LANG_SPANISH}
            StrCpy $R0 "es"
        ${Case} ${LANG_PORTUGUESEBR}
            StrCpy $R0 "pt"
        ${Case} ${LANG_RUSSIAN}
            StrCpy $R0 "ru"
        ${Case} ${LANG_JAPANESE}
            StrCpy $R0 "ja"
        ${Case} ${LANG_ITALIAN}
            StrCpy $R0 "it"
        ${Case} ${LANG_DUTCH}
            StrCpy $R0 "nl"
        ${Case} ${LANG_SIMPCHINESE}
            StrCpy $R0 "zh"
        ${Case} ${LANG_KOREAN}
            StrCpy $R0 "ko"
        ${Case} ${LANG_HINDI}
            StrCpy $R0 "hi"
        ${CaseElse}
            StrCpy $R0 "en"
    ${EndSelect}
!macroend

; "/SILENT" anywhere on the command line (any case) means NSIS's own /S.
!macro READ_SILENT_FLAG
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/SILENT" $R1
    ${IfNot} ${Errors}
        SetSilent silent
    ${EndIf}
!macroend

; Waits until none of our programs runs from $INSTDIR: a running program's file cannot be opened
; for writing. Silent: up to RUNNING_WAIT_MS, then ends with exit code 3 and changes nothing.
; Otherwise the user is asked to end it, and may cancel.
!macro WAIT_FOR_PROGRAMS un
    Function ${un}wait_for_programs
        StrCpy $R2 0
        ${Do}
            StrCpy $R3 ""
            ${ForEach} $R4 0 2 + 1
                ${If} $R4 == 0
                    StrCpy $R5 "$INSTDIR\Orvane.exe"
                ${ElseIf} $R4 == 1
                    StrCpy $R5 "$INSTDIR\navolet\navolet.exe"
                ${Else}
                    StrCpy $R5 "$INSTDIR\orvane-get.exe"
                ${EndIf}
                ${If} ${FileExists} $R5
                    ClearErrors
                    FileOpen $R6 $R5 a
                    ${If} ${Errors}
                        StrCpy $R3 $R5
                    ${Else}
                        FileClose $R6
                    ${EndIf}
                ${EndIf}
            ${Next}
            ${If} $R3 == ""
                Return
            ${EndIf}
            ${If} ${Silent}
                ${If} $R2 >= ${RUNNING_WAIT_MS}
                    SetErrorLevel 3
                    Quit
                ${EndIf}
                Sleep 250
                IntOp $R2 $R2 + 250
            ${Else}
                ${If} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Orvane is still running ($R3).$\r$\nQuit it from its tray icon, then press Retry." IDCANCEL`
                    SetErrorLevel 3
                    Quit
                ${EndIf}
            ${EndIf}
        ${Loop}
    FunctionEnd
!macroend
!insertmacro WAIT_FOR_PROGRAMS ""
!insertmacro WAIT_FOR_PROGRAMS "un."

Function .onInit
    !insertmacro READ_SILENT_FLAG
    ; Preselect the language the last install wrote.
    ${If} ${FileExists} "$INSTDIR\language.txt"
        ClearErrors
        FileOpen $R2 "$INSTDIR\language.txt" r
        ${IfNot} ${Errors}
            FileRead $R2 $R0 16
            FileClose $R2
            ${TrimNewLines} $R0 $R0
            !insertmacro CODE_TO_LANGID
            ${If} $R1 != ""
                StrCpy $LANGUAGE $R1
            ${EndIf}
        ${EndIf}
    ${EndIf}
    !insertmacro MUI_LANGDLL_DISPLAY
FunctionEnd

Function un.onInit
    !insertmacro READ_SILENT_FLAG
FunctionEnd

Function start_orvane
    ; Started from the user's profile, so that no process holds the install folder as its
    ; working folder (an uninstall could not remove it then).
    SetOutPath "$PROFILE"
    Exec '"$INSTDIR\Orvane.exe"'
FunctionEnd

Section "Orvane" main
    SectionIn RO
    Call wait_for_programs
    StrCpy $previous_install ""
    ${If} ${FileExists} "$INSTDIR\Orvane.exe"
        StrCpy $previous_install "1"
    ${EndIf}
    ; The files of the version installed before go first, by its own list: a file this version
    ; no longer has must not stay behind for good.
    ${If} ${FileExists} "$INSTDIR\uninstall.exe"
        ExecWait '"$INSTDIR\uninstall.exe" /S /FILESONLY _?=$INSTDIR'
    ${EndIf}

    SetOverwrite on
    !include "${GENERATED}/files.nsh"
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    ; language.txt: written from the language chosen above; a silent install has chosen none.
    ${IfNot} ${Silent}
        !insertmacro LANGID_TO_CODE
        ClearErrors
        FileOpen $R1 "$INSTDIR\language.txt" w
        ${IfNot} ${Errors}
            FileWrite $R1 "$R0$\r$\n"
            FileClose $R1
        ${EndIf}
    ${EndIf}

    SetShellVarContext current
    CreateShortcut "$SMPROGRAMS\Orvane.lnk" "$INSTDIR\Orvane.exe" "" "$INSTDIR\resources\app.ico" 0

    ; The browser host for this user: manifests under %APPDATA%\Ferrowind\native-messaging and
    ; the HKCU keys of Chrome, Chromium, Edge and Firefox. Orvane writes them itself, so that the
    ; manifests' contents have one home; the uninstaller removes the same names.
    nsExec::Exec '"$INSTDIR\Orvane.exe" --register-browsers'
    Pop $R0

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Orvane"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\resources\app.ico"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $R0 $R1 $R2
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$R0"

    ; An update started by Orvane, which has quit for it: the new version takes its place.
    ${If} ${Silent}
    ${AndIf} $previous_install == "1"
        Call start_orvane
    ${EndIf}
SectionEnd

; A key the registration created, and then each parent up to the vendor's, when nothing else
; is left in it.
!macro REMOVE_HOST_KEY vendor_key
    DeleteRegKey HKCU "${vendor_key}\NativeMessagingHosts\${HOST_NAME}"
    DeleteRegKey /ifempty HKCU "${vendor_key}\NativeMessagingHosts"
    DeleteRegKey /ifempty HKCU "${vendor_key}"
!macroend

Section "Uninstall"
    Call un.wait_for_programs
    !include "${GENERATED}/unfiles.nsh"
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/FILESONLY" $R1
    ${IfNot} ${Errors}
        Return ; an install over this one asked for the program files alone
    ${EndIf}

    Delete "$INSTDIR\language.txt"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR" ; only when empty: a file the user put there stays, and so does its folder

    SetShellVarContext current
    Delete "$SMPROGRAMS\Orvane.lnk"

    Delete "${HOSTS_FOLDER}\${HOST_NAME}.json"
    Delete "${HOSTS_FOLDER}\${HOST_NAME}.firefox.json"
    RMDir "${HOSTS_FOLDER}"
    RMDir "$APPDATA\Ferrowind" ; the user's settings and history keep it, when there are any
    !insertmacro REMOVE_HOST_KEY "Software\Google\Chrome"
    DeleteRegKey /ifempty HKCU "Software\Google"
    !insertmacro REMOVE_HOST_KEY "Software\Chromium"
    !insertmacro REMOVE_HOST_KEY "Software\Microsoft\Edge"
    !insertmacro REMOVE_HOST_KEY "Software\Mozilla"

    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
