"""Presses Ctrl+A on the X display through the XTest extension, with the
pointer over the middle of the screen, so the key reaches the window the way
a user's key does (through GTK's accelerators, which WebDriver key actions
bypass).

    python3 press_keys.py            Ctrl+A
    python3 press_keys.py Return     the keys named (X keysym names), pressed
                                     together and released in reverse order
"""

import ctypes
import sys

x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]

XK_CONTROL_L = 0xFFE3
XK_A = 0x61

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")
screen = x11.XDefaultScreen(display)
xtst.XTestFakeMotionEvent(
    display, screen, x11.XDisplayWidth(display, screen) // 2, x11.XDisplayHeight(display, screen) // 2, 0
)
if len(sys.argv) > 1:
    keysyms = [x11.XStringToKeysym(name.encode()) for name in sys.argv[1:]]
    if 0 in keysyms:
        sys.exit("unknown key name")
else:
    keysyms = [XK_CONTROL_L, XK_A]
keycodes = [x11.XKeysymToKeycode(display, keysym) for keysym in keysyms]
for keycode, press in [(code, 1) for code in keycodes] + [(code, 0) for code in reversed(keycodes)]:
    xtst.XTestFakeKeyEvent(display, keycode, press, 0)
x11.XSync(display, 0)
x11.XCloseDisplay(display)
