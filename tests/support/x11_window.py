"""Looks at the X server's windows the way a window manager would, through libX11 (no extra packages).

Finds top-level windows by title and owning process, reads their size and whether they are mapped, asks
one to close the polite way (WM_DELETE_WINDOW, what a title bar's close button sends), and tells whether
anything has been drawn into it yet.
"""
import ctypes
import ctypes.util
import os

_x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")

Window = ctypes.c_ulong
Atom = ctypes.c_ulong


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


class _Attributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _Image(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_char)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class _SizeHints(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_long), ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("min_width", ctypes.c_int), ("min_height", ctypes.c_int),
                ("max_width", ctypes.c_int), ("max_height", ctypes.c_int), ("width_inc", ctypes.c_int),
                ("height_inc", ctypes.c_int), ("aspect", ctypes.c_int * 4), ("base_width", ctypes.c_int),
                ("base_height", ctypes.c_int), ("win_gravity", ctypes.c_int)]


_ErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
# A window can vanish between listing and reading it; Xlib's default handler would end this process.
_errors = []
_ignore_errors = _ErrorHandler(lambda display, event: _errors.append(1) or 0)

_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XDefaultRootWindow.restype = Window
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XInternAtom.restype = Atom
_x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                          ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
_x.XFetchName.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(ctypes.c_char_p)]
_x.XFree.argtypes = [ctypes.c_void_p]
_x.XGetWindowProperty.argtypes = [ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
                                  ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int),
                                  ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                  ctypes.POINTER(ctypes.c_void_p)]
_x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(_Attributes)]
_x.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_Event)]
_x.XGetImage.restype = ctypes.POINTER(_Image)
_x.XGetImage.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                         ctypes.c_ulong, ctypes.c_int]
_x.XDestroyImage.argtypes = [ctypes.POINTER(_Image)]
_x.XGetWMNormalHints.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(_SizeHints), ctypes.POINTER(ctypes.c_long)]
_x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x.XFlush.argtypes = [ctypes.c_void_p]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]

_IS_VIEWABLE = 2
_Z_PIXMAP = 2
_ALL_PLANES = 0xFFFFFFFF
_CLIENT_MESSAGE = 33
_P_MIN_SIZE = 1 << 4
_P_MAX_SIZE = 1 << 5


class Display:
    def __init__(self, name=None):
        _x.XSetErrorHandler(_ignore_errors)
        self._display = _x.XOpenDisplay((name or os.environ["DISPLAY"]).encode())
        if not self._display:
            raise RuntimeError("cannot open the X display")
        self._root = _x.XDefaultRootWindow(self._display)
        self._pid_atom = _x.XInternAtom(self._display, b"_NET_WM_PID", False)

    def close(self):
        _x.XCloseDisplay(self._display)

    def _children(self, window):
        root, parent = Window(), Window()
        children = ctypes.POINTER(Window)()
        count = ctypes.c_uint()
        if not _x.XQueryTree(self._display, window, ctypes.byref(root), ctypes.byref(parent),
                             ctypes.byref(children), ctypes.byref(count)):
            return []
        found = [children[i] for i in range(count.value)]
        if children:
            _x.XFree(children)
        return found

    def title(self, window):
        name = ctypes.c_char_p()
        if not _x.XFetchName(self._display, window, ctypes.byref(name)) or not name.value:
            return None
        text = name.value.decode("utf-8", "replace")
        _x.XFree(name)
        return text

    def pid(self, window):
        kind, size = Atom(), ctypes.c_int()
        count, after = ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        if _x.XGetWindowProperty(self._display, window, self._pid_atom, 0, 1, False, 6, ctypes.byref(kind),
                                 ctypes.byref(size), ctypes.byref(count), ctypes.byref(after),
                                 ctypes.byref(data)) != 0 or not data.value:
            return None
        value = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] if count.value else None
        _x.XFree(data)
        return value

    def windows(self, title, pid=None):
        """Windows whose title is exactly `title`, optionally only those of process `pid`, anywhere in the tree."""
        found, pending = [], list(self._children(self._root))
        while pending:
            window = pending.pop()
            pending.extend(self._children(window))
            if self.title(window) == title and (pid is None or self.pid(window) == pid):
                found.append(window)
        _x.XSync(self._display, False)
        return found

    def attributes(self, window):
        """(width, height, mapped) of a window, or None when it is gone."""
        attributes = _Attributes()
        if not _x.XGetWindowAttributes(self._display, window, ctypes.byref(attributes)):
            return None
        return attributes.width, attributes.height, attributes.map_state == _IS_VIEWABLE

    def size_limits(self, window):
        """((min width, min height) or None, (max width, max height) or None) from the window's size hints."""
        hints, supplied = _SizeHints(), ctypes.c_long()
        if not _x.XGetWMNormalHints(self._display, window, ctypes.byref(hints), ctypes.byref(supplied)):
            return None, None
        minimum = (hints.min_width, hints.min_height) if hints.flags & _P_MIN_SIZE else None
        bounded = hints.flags & _P_MAX_SIZE and (hints.max_width > 0 or hints.max_height > 0)
        maximum = (hints.max_width, hints.max_height) if bounded else None
        return minimum, maximum

    def request_close(self, window):
        event = _Event()
        event.client.type = _CLIENT_MESSAGE
        event.client.window = window
        event.client.message_type = _x.XInternAtom(self._display, b"WM_PROTOCOLS", False)
        event.client.format = 32
        event.client.data[0] = _x.XInternAtom(self._display, b"WM_DELETE_WINDOW", False)
        event.client.data[1] = 0
        _x.XSendEvent(self._display, window, False, 0, ctypes.byref(event))
        _x.XFlush(self._display)

    def _read(self, window):
        """(width, height, bytes a row, bits a pixel, bytes) of what a mapped window shows, or None."""
        size = self.attributes(window)
        if not size or not size[2]:
            return None
        image = _x.XGetImage(self._display, window, 0, 0, size[0], size[1], _ALL_PLANES, _Z_PIXMAP)
        _x.XSync(self._display, False)
        if not image:
            return None
        try:
            c = image.contents
            return c.width, c.height, c.bytes_per_line, c.bits_per_pixel, ctypes.string_at(c.data, c.bytes_per_line * c.height)
        finally:
            _x.XDestroyImage(image)

    def capture(self, window):
        """(width, height, pixels) of what a mapped window shows, pixels as rows of (r, g, b), or None."""
        read = self._read(window)
        if not read or read[3] != 32:
            return None
        width, height, stride, _, data = read
        rows = [[(data[at + 2], data[at + 1], data[at]) for at in range(y * stride, y * stride + width * 4, 4)]
                for y in range(height)]
        return width, height, rows

    def shows_content(self, window):
        """Whether anything has been presented in the window: a fresh window is black until the program's
        first frame (its clear colour, its interface) arrives."""
        read = self._read(window)
        if not read:
            return False
        pixels = bytearray(read[4])
        if read[3] == 32:
            pixels[3::4] = bytes(len(pixels) // 4)  # the unused byte of each pixel
        return pixels != bytes(len(pixels))
