// The compositor's side of brisq-cua on GNOME Shell: what a Wayland client may
// not do for itself (see every window, read its pixels, activate it, send
// input, own the clipboard) offered on this session's own bus, to this user.
// The lock state needs nothing of ours: the shell's own org.gnome.ScreenSaver tells it.
/* exported init */
'use strict';

const { Clutter, Gdk, Gio, GLib, Meta, Shell } = imports.gi;
const Main = imports.ui.main;
const System = imports.system;

const kBusName = 'dev.brisq.Cua';
const kPath = '/dev/brisq/Cua';
const kVersion = 3;
const kMaxClipboardBytes = 64 * 1024 * 1024;
const kMaxCoordinate = 1 << 20;

const kInterface = `
<node>
  <interface name="dev.brisq.Cua">
    <method name="Version"><arg type="u" direction="out"/></method>
    <signal name="WindowsChanged"/>
    <method name="Windows"><arg type="a(tusss(iiii)(iiii)bbbbst)" direction="out"/></method>
    <method name="WindowPixels">
      <arg name="id" type="t" direction="in"/>
      <arg name="area" type="(iiii)" direction="out"/>
      <arg name="stride" type="u" direction="out"/>
      <arg name="channels" type="u" direction="out"/>
      <arg name="pixels" type="h" direction="out"/>
    </method>
    <method name="ScreenPixels">
      <arg name="area" type="(iiii)" direction="in"/>
      <arg name="png" type="h" direction="out"/>
    </method>
    <method name="ScreenSize"><arg type="(ii)" direction="out"/></method>
    <method name="Activate"><arg name="id" type="t" direction="in"/></method>
    <method name="PointerPosition"><arg type="(dd)" direction="out"/></method>
    <method name="PointerMove"><arg name="x" type="d" direction="in"/><arg name="y" type="d" direction="in"/></method>
    <method name="PointerButton"><arg name="button" type="u" direction="in"/><arg name="pressed" type="b" direction="in"/></method>
    <method name="Scroll"><arg name="down" type="i" direction="in"/><arg name="right" type="i" direction="in"/></method>
    <method name="Key"><arg name="keysym" type="u" direction="in"/><arg name="pressed" type="b" direction="in"/></method>
    <method name="ClipboardTypes">
      <arg name="changes" type="t" direction="out"/>
      <arg name="types" type="as" direction="out"/>
    </method>
    <method name="ClipboardRead">
      <arg name="type" type="s" direction="in"/>
      <arg name="data" type="h" direction="out"/>
    </method>
    <method name="ClipboardWrite">
      <arg name="type" type="s" direction="in"/>
      <arg name="data" type="ay" direction="in"/>
      <arg name="changes" type="t" direction="out"/>
    </method>
  </interface>
</node>`;

class Refused extends Error {}

const kWindowTypes = new Map(Object.entries(Meta.WindowType).map(([name, value]) => [value, name]));

function windowById(id) {
    const actor = global.get_window_actors().find(a => a.meta_window.get_id() === id);
    if (!actor)
        throw new Refused(`no window ${id}`);
    return actor;
}

function rect(r) {
    return [r.x, r.y, r.width, r.height];
}

// Front to back, as a window list is read everywhere else. An X11 client
// (under XWayland) knows its place on the screen; a Wayland client does not.
function describeWindows() {
    const tracker = Shell.WindowTracker.get_default();
    const focus = global.display.get_focus_window();
    return global.get_window_actors().slice().reverse().map(actor => {
        const w = actor.meta_window;
        const app = tracker.get_window_app(w);
        const transient = w.get_transient_for();
        return [
            w.get_id(), Math.max(w.get_pid(), 0), app ? app.get_id() ?? '' : '', w.get_wm_class() ?? '',
            w.get_title() ?? '', rect(w.get_frame_rect()), rect(w.get_buffer_rect()), w === focus,
            w.minimized, w.is_above(), w.get_client_type() === Meta.WindowClientType.X11,
            kWindowTypes.get(w.get_window_type()) ?? 'NORMAL',
            transient ? transient.get_id() : 0,
        ];
    });
}

function checkedArea([x, y, width, height]) {
    const [sw, sh] = global.display.get_size();
    if (width <= 0 || height <= 0 || x < 0 || y < 0 || x + width > sw || y + height > sh)
        throw new Refused(`the area ${x},${y} ${width}x${height} is not on the ${sw}x${sh} screen`);
    return [x, y, width, height];
}

function checkedPoint(x, y) {
    if (!Number.isFinite(x) || !Number.isFinite(y) || Math.abs(x) > kMaxCoordinate || Math.abs(y) > kMaxCoordinate)
        throw new Refused(`the point ${x},${y} is off every screen`);
}

// The bytes a shell call writes to a stream it is given, and their size, once it is done.
function streamed(write) {
    const stream = Gio.MemoryOutputStream.new_resizable();
    return new Promise((resolve, reject) => {
        write(stream, finish => {
            try {
                finish();
                stream.close(null);
                const size = stream.get_data_size();
                resolve([stream.steal_as_bytes(), size]);
            } catch (e) {
                reject(e);
            }
        });
    });
}

// A reply handing over bytes as a private file. Bytes put into a reply's
// GVariant here (GJS 1.74) were never freed, 8 MB for each 8 MB clipboard read.
function fileReply([bytes, size]) {
    return [new GLib.Variant('(h)', [0]), privateFile(bytes, size)];
}

// Bytes handed over as a file only the receiver holds (created private,
// unlinked at once): a bus daemon relays a large message in small reads.
// `size` is theirs: no method of theirs is called, as in GJS 1.74 one call of
// get_size() on a picture's bytes kept them alive for good.
function privateFile(bytes, size) {
    const [fd, path] = GLib.file_open_tmp('brisq-cua-pixels-XXXXXX');
    GLib.unlink(path);
    const stream = new Gio.UnixOutputStream({ fd, close_fd: true });
    try {
        // A file takes a write whole; a short one means the disk is full.
        if (stream.write_bytes(bytes, null) !== size)
            throw new Error('the pixels did not fit in a temporary file');
        const fds = new Gio.UnixFDList();
        fds.append(fd);
        return fds;
    } finally {
        stream.close(null);
    }
}

// Large bytes here (a picture's surface, a clipboard's contents) are freed
// only when the collector finds their small wrappers, which a heap of small
// objects seldom prompts: left alone, pictures piled up to gigabytes. So the
// shell collects a second after them, when an agent is most likely thinking,
// or at once when they come faster than that.
const kLargeBeforeCollecting = 8;
const kCollectAfterMs = 1000;
const gUncollected = { count: 0, timer: 0 };

function forgetCollection() {
    if (gUncollected.timer)
        GLib.source_remove(gUncollected.timer);
    gUncollected.timer = 0;
    gUncollected.count = 0;
}

function collectSoon() {
    if (++gUncollected.count >= kLargeBeforeCollecting) {
        forgetCollection();
        System.gc();
    } else if (!gUncollected.timer) {
        gUncollected.timer = GLib.timeout_add(GLib.PRIORITY_LOW, kCollectAfterMs, () => {
            gUncollected.timer = 0;
            forgetCollection();
            System.gc();
            return GLib.SOURCE_REMOVE;
        });
    }
}

// The window as the compositor holds it, shadows and all: the image covers
// its buffer rectangle, whatever lies over it on the screen. Rows of RGB or
// RGBA (straight alpha) as they are, in a private file: encoding them would
// cost more than carrying them.
function windowPixels(id) {
    const actor = windowById(id);
    const image = actor.get_image(null);
    if (!image)
        throw new Refused(`window ${id} has nothing drawn`);
    const pixbuf = Gdk.pixbuf_get_from_surface(image, 0, 0, image.getWidth(), image.getHeight());
    if (!pixbuf)
        throw new Refused(`window ${id} has nothing drawn`);
    const area = rect(actor.meta_window.get_buffer_rect());
    area[2] = pixbuf.get_width();
    area[3] = pixbuf.get_height();
    const fds = privateFile(pixbuf.read_pixel_bytes(), pixbuf.get_byte_length());
    collectSoon();
    return [new GLib.Variant('((iiii)uuh)', [area, pixbuf.get_rowstride(), pixbuf.get_n_channels(), 0]), fds];
}

// A PNG; the shooter keeps its own copy of the pixels until collected.
function screenPixels(area) {
    const [x, y, width, height] = checkedArea(area);
    const shooter = new Shell.Screenshot();
    return streamed((stream, done) => shooter.screenshot_area(x, y, width, height, stream,
        (_, result) => done(() => shooter.screenshot_area_finish(result)))).finally(collectSoon);
}

// Tells the session bus whenever anything the window list or the screen's
// size shows may have changed, so a client keeps them until told.
class WindowWatch {
    constructor(changed) {
        this._changed = changed;
        this._connections = [];
        this._perWindow = new Map();
        const display = global.display;
        for (const name of ['restacked', 'notify::focus-window'])
            this._connect(display, name, changed);
        this._connect(display, 'window-created', (_, window) => {
            this._watch(window);
            changed();
        });
        this._connect(Shell.WindowTracker.get_default(), 'tracked-windows-changed', changed);
        this._connect(Main.layoutManager, 'monitors-changed', changed);
        for (const actor of global.get_window_actors())
            this._watch(actor.meta_window);
    }

    destroy() {
        for (const [object, id] of this._connections)
            object.disconnect(id);
        for (const ids of this._perWindow.values())
            ids.forEach(([object, id]) => object.disconnect(id));
        this._connections = [];
        this._perWindow.clear();
    }

    _connect(object, name, handler) {
        this._connections.push([object, object.connect(name, handler)]);
    }

    _watch(window) {
        const ids = ['position-changed', 'size-changed', 'notify::title', 'notify::minimized', 'notify::above',
            'notify::wm-class', 'notify::window-type'].map(name => [window, window.connect(name, this._changed)]);
        ids.push([window, window.connect('unmanaged', () => {
            this._perWindow.get(window)?.forEach(([object, id]) => object.disconnect(id));
            this._perWindow.delete(window);
            this._changed();
        })]);
        this._perWindow.set(window, ids);
    }
}

class Service {
    constructor() {
        this._changes = 0;
        const seat = Clutter.get_default_backend().get_default_seat();
        this._pointer = seat.create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
        this._keyboard = seat.create_virtual_device(Clutter.InputDeviceType.KEYBOARD_DEVICE);
        this._selection = global.display.get_selection();
        this._ownerChanged = this._selection.connect('owner-changed', (_, type) => {
            if (type === Meta.SelectionType.SELECTION_CLIPBOARD)
                this._changes++;
        });
        this._dbus = Gio.DBusExportedObject.wrapJSObject(kInterface, this);
        this._dbus.export(Gio.DBus.session, kPath);
        this._windows = new WindowWatch(() => this._dbus.emit_signal('WindowsChanged', null));
        this._name = Gio.bus_own_name_on_connection(Gio.DBus.session, kBusName, Gio.BusNameOwnerFlags.NONE,
            null, null);
    }

    destroy() {
        Gio.bus_unown_name(this._name);
        this._windows.destroy();
        this._dbus.unexport();
        this._selection.disconnect(this._ownerChanged);
        this._pointer.run_dispose();
        this._keyboard.run_dispose();
    }

    VersionAsync(params, invocation) {
        this._answer(invocation, () => GLib.Variant.new('(u)', [kVersion]));
    }

    WindowsAsync(params, invocation) {
        this._answer(invocation, () => GLib.Variant.new('(a(tusss(iiii)(iiii)bbbbst))', [describeWindows()]));
    }

    WindowPixelsAsync([id], invocation) {
        this._answer(invocation, () => windowPixels(id));
    }

    ScreenPixelsAsync([area], invocation) {
        this._answer(invocation, () => screenPixels(area).then(fileReply));
    }

    ScreenSizeAsync(params, invocation) {
        this._answer(invocation, () => GLib.Variant.new('((ii))', [global.display.get_size()]));
    }

    ActivateAsync([id], invocation) {
        this._answer(invocation, () => {
            const w = windowById(id).meta_window;
            // The shell starts in the overview, where windows are drawn away from their frames.
            Main.overview.hide();
            if (w.minimized)
                w.unminimize();
            w.activate(global.get_current_time());
            return null;
        });
    }

    PointerPositionAsync(params, invocation) {
        this._answer(invocation, () => {
            const [x, y] = global.get_pointer();
            return GLib.Variant.new('((dd))', [[x, y]]);
        });
    }

    PointerMoveAsync([x, y], invocation) {
        this._answer(invocation, () => {
            checkedPoint(x, y);
            this._pointer.notify_absolute_motion(GLib.get_monotonic_time(), x, y);
            return null;
        });
    }

    PointerButtonAsync([button, pressed], invocation) {
        this._answer(invocation, () => {
            if (button < 1 || button > 3)
                throw new Refused(`no button ${button}`);
            this._pointer.notify_button(GLib.get_monotonic_time(), button,
                pressed ? Clutter.ButtonState.PRESSED : Clutter.ButtonState.RELEASED);
            return null;
        });
    }

    ScrollAsync([down, right], invocation) {
        this._answer(invocation, () => {
            if (Math.abs(down) > 1000 || Math.abs(right) > 1000)
                throw new Refused('at most 1000 lines at once');
            const step = (count, forward, backward) => {
                for (let i = 0; i < Math.abs(count); i++) {
                    this._pointer.notify_discrete_scroll(GLib.get_monotonic_time(), count > 0 ? forward : backward,
                        Clutter.ScrollSource.WHEEL);
                }
            };
            step(down, Clutter.ScrollDirection.DOWN, Clutter.ScrollDirection.UP);
            step(right, Clutter.ScrollDirection.RIGHT, Clutter.ScrollDirection.LEFT);
            return null;
        });
    }

    KeyAsync([keysym, pressed], invocation) {
        this._answer(invocation, () => {
            if (keysym === 0 || keysym > 0x1ffffff)
                throw new Refused(`no key ${keysym}`);
            this._keyboard.notify_keyval(GLib.get_monotonic_time(), keysym,
                pressed ? Clutter.KeyState.PRESSED : Clutter.KeyState.RELEASED);
            return null;
        });
    }

    ClipboardTypesAsync(params, invocation) {
        this._answer(invocation, () => GLib.Variant.new('(tas)',
            [this._changes, this._selection.get_mimetypes(Meta.SelectionType.SELECTION_CLIPBOARD)]));
    }

    ClipboardReadAsync([type], invocation) {
        this._answer(invocation, () => {
            if (!this._selection.get_mimetypes(Meta.SelectionType.SELECTION_CLIPBOARD).includes(type))
                throw new Refused(`the clipboard holds no ${type}`);
            return streamed((stream, done) => this._selection.transfer_async(
                Meta.SelectionType.SELECTION_CLIPBOARD, type, kMaxClipboardBytes, stream, null,
                (selection, result) => done(() => selection.transfer_finish(result))))
                .then(fileReply).finally(collectSoon);
        });
    }

    // One type only: a selection source of several types needs a callback
    // this shell's JavaScript cannot implement. No type: the clipboard emptied.
    ClipboardWriteAsync([type, data], invocation) {
        this._answer(invocation, () => {
            if (type !== '' && !/^[\x21-\x7e]{1,255}$/.test(type))
                throw new Refused(`the type "${type}" cannot be offered`);
            if (data.length > kMaxClipboardBytes)
                throw new Refused('more than 64 MiB');
            const clipboard = Meta.SelectionType.SELECTION_CLIPBOARD;
            const offer = Meta.SelectionSourceMemory.new(type || 'text/plain', new GLib.Bytes(data));
            this._selection.set_owner(clipboard, offer);
            if (type === '')
                this._selection.unset_owner(clipboard, offer);
            collectSoon();
            return GLib.Variant.new('(t)', [this._changes]);
        });
    }

    // One answer per call: a value (or a value and the descriptors it
    // carries), a promise of one, or the reason it was refused.
    _answer(invocation, work) {
        Promise.resolve().then(work).then(value => {
            if (Array.isArray(value))
                invocation.return_value_with_unix_fd_list(...value);
            else
                invocation.return_value(value);
        }).catch(e => {
            const name = e instanceof Refused ? 'dev.brisq.Cua.Error.Refused' : 'dev.brisq.Cua.Error.Failed';
            invocation.return_dbus_error(name, e.message ?? String(e));
        });
    }
}

class Extension {
    enable() {
        this._service = new Service();
        // A headless shell starts in the overview; input there lands on it.
        if (Main.layoutManager._startingUp)
            this._startup = Main.layoutManager.connect('startup-complete', () => Main.overview.hide());
        else
            Main.overview.hide();
    }

    disable() {
        if (this._startup)
            Main.layoutManager.disconnect(this._startup);
        this._startup = null;
        this._service?.destroy();
        this._service = null;
        forgetCollection();
    }
}

function init() {
    return new Extension();
}
