# quillon as Elixir code calls it: options as keyword lists (flags as `flag: true`, or as bare
# atoms in them), maps with atom keys written as strings, structs refused or written as maps,
# and DateTime as MessagePack's timestamp both ways.
defmodule QMix.QuillonTest do
  use ExUnit.Case, async: true

  @current [max_depth: 10]

  test "a map with atom keys round-trips with keyword options" do
    map = %{name: "quillon", tags: ["msgpack", "elixir"], size: 3, ratio: 0.5, none: nil}
    bin = :quillon.pack(map, [atoms_as_strings: true] ++ @current)
    assert is_binary(bin)

    assert {:ok, back} = :quillon.unpack(bin, [return_maps: true] ++ @current)

    assert back == %{
             "name" => "quillon",
             "tags" => ["msgpack", "elixir"],
             "size" => 3,
             "ratio" => 0.5,
             "none" => nil
           }
  end

  test "the same options serve both directions, and every value of unpack_all" do
    opts = [:atoms_as_strings, :return_maps, :tag_bin, :timestamps, binaries: :auto] ++ @current
    values = [%{"raw" => {:bin, <<0, 255>>}}, {:timestamp, 1_700_000_000, 5}, [1, [2, [3]]]]
    bin = values |> Enum.map(&:quillon.pack(&1, opts)) |> IO.iodata_to_binary()
    assert {:ok, ^values, ""} = :quillon.unpack_all(bin, opts)
  end

  test "max_depth from the keyword list bounds both directions" do
    deep = Enum.reduce(1..11, 0, fn _, acc -> [acc] end)
    assert {:error, {:too_deep, _}} = :quillon.pack(deep, @current)
    bin = :quillon.pack(deep, max_depth: 11)
    assert {:error, :malformed} = :quillon.unpack(bin, @current)
    assert {:ok, ^deep} = :quillon.unpack(bin, max_depth: 11)
  end

  test "a bad option raises ArgumentError naming the option and what it wants" do
    assert_raise ArgumentError, ~r/option \{dialect,newest\}: dialect wants raw or current/, fn ->
      :quillon.pack(1, dialect: :newest)
    end

    assert_raise ArgumentError, ~r/unknown option \{bogus,true\}/, fn ->
      :quillon.unpack(<<1>>, bogus: true)
    end

    assert_raise ArgumentError, ~r/return_maps wants true or false/, fn ->
      :quillon.unpack(<<1>>, return_maps: :yes)
    end
  end

  test "today's MessagePack by default: what other languages write" do
    # {"s": "x" * 40, "b": b"\x00\xff"} as Python's msgpack.packb writes it
    bin = <<0x82, 0xA1, "s", 0xD9, 40, String.duplicate("x", 40)::binary, 0xA1, "b", 0xC4, 2, 0, 255>>
    assert {:ok, %{"s" => s, "b" => <<0, 255>>}} = :quillon.unpack(bin, return_maps: true)
    assert s == String.duplicate("x", 40)
    assert {:error, :malformed} = :quillon.unpack(bin, dialect: :raw)
  end

  test "the original functions answer as in Erlang" do
    bin = :quillon.pack([1, "two", {[{nil, 3.5}]}])
    assert {[1, "two", {[{nil, 3.5}]}], "rest"} = :quillon.unpack_stream(bin <> "rest")
  end

  test "a struct is refused, the struct itself named, unless structs_as_maps" do
    uri = URI.parse("https://example.org:8080/p?q=1")
    set = MapSet.new([1, 2])
    assert {:error, {:badarg, ^uri}} = :quillon.pack([uri], atoms_as_strings: true)
    assert {:error, {:badarg, ^set}} = :quillon.pack(%{"s" => set}, [])

    opts = [structs_as_maps: true, atoms_as_strings: true]
    assert {:ok, back} = :quillon.unpack(:quillon.pack([uri, set], opts), return_maps: true)

    assert back == [
             %{
               "authority" => "example.org:8080",
               "fragment" => nil,
               "host" => "example.org",
               "path" => "/p",
               "port" => 8080,
               "query" => "q=1",
               "scheme" => "https",
               "userinfo" => nil
             },
             %{"map" => %{1 => [], 2 => []}, "version" => 2}
           ]
  end

  test "a DateTime packs with timestamps as the timestamp of its instant, in any zone" do
    dt = DateTime.from_naive!(~N[2023-11-14 22:13:20], "Etc/UTC")
    us = DateTime.from_naive!(~N[1969-07-20 20:17:40.123456], "Etc/UTC")
    # the same wall clock an hour east of UTC: an hour earlier
    east = %{dt | utc_offset: 3600, time_zone: "Etc/GMT-1", zone_abbr: "+01"}
    assert DateTime.to_unix(east) == DateTime.to_unix(dt) - 3600

    for d <- [dt, us, east] do
      micro = DateTime.to_unix(d, :microsecond)
      want = :quillon.pack({:timestamp, Integer.floor_div(micro, 1_000_000), Integer.mod(micro, 1_000_000) * 1000}, [])
      assert :quillon.pack(d, timestamps: true) == want
      assert :quillon.pack(d, timestamps: :datetime) == want
    end

    assert <<0xD6, 0xFF, 1_700_000_000::32>> = :quillon.pack(dt, timestamps: true)
    # without timestamps a DateTime is a struct like any other
    assert {:error, {:badarg, ^dt}} = :quillon.pack(dt, [])
  end

  test "timestamps: :datetime decodes timestamps as Elixir's own DateTime" do
    dt = DateTime.from_naive!(~N[2023-11-14 22:13:20], "Etc/UTC")
    us = DateTime.from_naive!(~N[1969-07-20 20:17:40.123456], "Etc/UTC")
    east = %{dt | utc_offset: 3600, time_zone: "Etc/GMT-1", zone_abbr: "+01"}
    values = [dt, %{"when" => us}, [east]]
    bin = values |> Enum.map(&:quillon.pack(&1, timestamps: true)) |> IO.iodata_to_binary()
    assert {:ok, [a, %{"when" => b}, [c]], ""} = :quillon.unpack_all(bin, return_maps: true, timestamps: :datetime)

    for {got, want} <- [{a, dt}, {b, us}, {c, east}] do
      assert DateTime.compare(got, want) == :eq
      assert DateTime.to_unix(got, :microsecond) == DateTime.to_unix(want, :microsecond)
      assert got.time_zone == "Etc/UTC"
    end

    assert b == us
    assert DateTime.to_iso8601(b) == "1969-07-20T20:17:40.123456Z"
    assert DateTime.to_iso8601(c) == "2023-11-14T21:13:20.000000Z"
    # Erlang's own form stays as it was
    assert {:ok, {:timestamp, 1_700_000_000, 0}} = :quillon.unpack(:quillon.pack(dt, timestamps: true), timestamps: true)
  end
end
