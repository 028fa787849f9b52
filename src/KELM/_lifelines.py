"""Python proxies of KELM objects that keep their owners alive.

A proxy that an accessor returns points into the object it came from: the
spill of a ``Data``, the events of a spill, the seeds of an event, a seed's
matrices. Without care, ``m.process(text).GetSpill()`` points into a
``Data`` that Python deletes at once. Here every such accessor of our
classes (a public member function that returns a pointer or a reference, or
a container of pointers) gets the bridge's lifeline setting: its result
holds a reference to the object it was called on. The containers those
accessors hand out do the same for what indexing and iteration take from
them, so that a chain of calls, or a loop over a temporary, is safe.

Looking up a missing key of a container of ours through ``[]`` raises
KeyError instead of inserting an empty entry (the error record of a spill is
such a map: a look-up must not add a module to it).

Everything is found through ROOT's reflection of the dictionary, so that a
new accessor is covered without being listed here, class by class as ROOT
binds each for Python.
"""

from collections.abc import Iterable, Iterator
from typing import Any, TypeVar

_NAMESPACE = "KELM::"
# Names handed out by ROOT's ClassDef machinery, not accessors of ours.
_BASE_CLASS = "TObject"
# The attribute by which a proxy keeps its owner alive.
_OWNER_ATTRIBUTE = "_kelm_owner"

_Item = TypeVar("_Item")


def keep_owners_alive(ROOT: Any) -> None:
    """Sets the lifelines on the accessors of every KELM class, and on the
    containers they return, as ROOT binds the class for Python: at once for
    the classes bound already, the others when they are first used (so that
    a process pays only for the classes it touches)."""
    tied_containers: set[str] = set()

    def tie_class(python_class: Any, class_name: str) -> None:
        _keep_owners_of_class_alive(ROOT, python_class, class_name, tied_containers)

    for scope in sorted(_our_scopes(ROOT)):
        ROOT.pythonization("", ns=scope, is_prefix=True)(tie_class)


def _our_scopes(ROOT: Any) -> set[str]:
    """The namespaces that hold our classes (KELM and those nested in it)."""
    scopes: set[str] = set()
    for class_name in _our_classes(ROOT):
        tclass = ROOT.TClass.GetClass(class_name)
        if tclass and not tclass.Property() & ROOT.kIsNamespace:
            scopes.add(class_name.rsplit("::", 1)[0])
    return scopes


def _keep_owners_of_class_alive(ROOT: Any, python_class: Any, class_name: str, tied_containers: set[str]) -> None:
    """Sets the lifelines on the accessors of one class and ties the
    containers they return that are not tied yet."""
    tclass = ROOT.TClass.GetClass(class_name)
    if not tclass:
        return
    containers: set[str] = set()
    for method in _accessors(ROOT, tclass):
        overload = getattr(python_class, method.GetName(), None)
        if overload is None:  # not offered to Python (a C++ exception's what())
            continue
        overload.__set_lifeline__ = True
        _collect_containers(ROOT, _bare_type(method.GetReturnTypeNormalizedName()), containers)
    for container in sorted(containers - tied_containers):
        _tie_container(_container_class(ROOT, container), is_map=_is_map(container))
        tied_containers.add(container)


def _our_classes(ROOT: Any) -> list[str]:
    ROOT.TClassTable.Init()
    names: list[str] = []
    while name := ROOT.TClassTable.Next():
        if str(name).startswith(_NAMESPACE):
            names.append(str(name))
    return names


def _container_class(ROOT: Any, cpp_name: str) -> Any:
    """The Python class of a standard container, by its template-id."""
    return getattr(ROOT.std, cpp_name)


def _accessors(ROOT: Any, tclass: Any) -> Iterator[Any]:
    """The public member functions of `tclass` that return a pointer or a
    reference into the object, or a container of pointers."""
    base = ROOT.TClass.GetClass(_BASE_CLASS)
    for method in tclass.GetListOfMethods():
        name = method.GetName()
        if (
            not method.Property() & ROOT.kIsPublic
            or method.Property() & ROOT.kIsStatic
            or name.startswith(("operator", "~"))
            or name == tclass.GetName().split("::")[-1]
            or base.GetMethodAllAny(name)
        ):
            continue
        returned = method.GetReturnTypeNormalizedName()
        if _bare_type(returned) in ("char", "string"):
            continue  # texts come out as Python strings, copied
        if "*" in returned or returned.endswith("&"):
            yield method


def _bare_type(type_name: str) -> str:
    type_name = type_name.removeprefix("const ").rstrip("&*").strip()
    return type_name.removesuffix(" const").strip()


def _collect_containers(ROOT: Any, type_name: str, found: set[str]) -> None:
    """Adds `type_name` to `found` when it is a container whose elements
    are objects or pointers (so that what it hands out points into it),
    then does the same for containers among its elements."""
    tclass = ROOT.TClass.GetClass(type_name)
    proxy = tclass.GetCollectionProxy() if tclass else None
    if not proxy:
        return
    value = proxy.GetValueClass()
    if not value and not proxy.HasPointers():
        return  # numbers come out as Python numbers
    found.add(tclass.GetName())
    if not value:
        return
    if _is_map(tclass.GetName()):
        # A map's elements are pairs: what they lead to is the mapped type.
        _collect_containers(ROOT, _container_class(ROOT, tclass.GetName()).mapped_type.__cpp_name__, found)
    elif value.GetCollectionProxy():
        _collect_containers(ROOT, value.GetName(), found)


def _is_map(container_name: str) -> bool:
    return container_name.startswith(("map<", "unordered_map<"))


def _tie(item: _Item, owner: object) -> _Item:
    # Numbers and Python strings carry no reference; proxies take one.
    try:
        setattr(item, _OWNER_ATTRIBUTE, owner)
    except (AttributeError, TypeError):
        pass
    return item


def _bound(method: Any, instance: object) -> Any:
    # The bridge's own methods need binding through their descriptor; a
    # plain call with the instance first is not the same for them.
    return method.__get__(instance, type(instance))


def _tie_container(container: Any, is_map: bool) -> None:
    get = container.__getitem__
    # Vectors iterate through a slot of their type, without an __iter__
    # to wrap; their elements are taken by index instead.
    iterate = getattr(container, "__iter__", None)

    def items(self: Any) -> Iterable[Any]:
        if iterate is not None:
            iterated: Iterable[Any] = _bound(iterate, self)()
            return iterated
        return (_bound(get, self)(i) for i in range(len(self)))

    def __iter__(self: Any) -> Iterator[Any]:
        for item in items(self):
            yield _tie(item, self)

    def __getitem__(self: Any, key: Any) -> Any:
        if is_map and not self.count(key):
            raise KeyError(key)
        return _tie(_bound(get, self)(key), self)

    container.__iter__ = __iter__
    container.__getitem__ = __getitem__
