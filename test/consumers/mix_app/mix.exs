# A mix project that depends on quillon; run.sh puts in the dependency (a path or a git one).
defmodule QMix.MixProject do
  use Mix.Project

  def project do
    [app: :qmix, version: "0.1.0", elixir: "~> 1.14", deps: [@QUILLON_DEP@]]
  end

  def application, do: [extra_applications: []]
end
